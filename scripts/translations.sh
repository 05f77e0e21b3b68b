#!/usr/bin/env bash
# The shown texts' catalogues against the source texts.
#
#   scripts/translations.sh check SOURCE_DIR    fails when a catalogue lacks a
#                                               translation or one is malformed
#   scripts/translations.sh update SOURCE_DIR   merges new source texts into
#                                               every catalogue, for translators
set -euo pipefail

mode=${1:?usage: $0 check|update SOURCE_DIR}
cd "${2:?usage: $0 check|update SOURCE_DIR}"

template=$(mktemp --suffix=.pot)
trap 'rm -f "$template"' EXIT

# Every layer's sources; only the texts handed to the localization calls
# are taken, never a log line.
mapfile -t sources < <(find platform config log agent update net web app \
    -type f \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort)
xgettext --language=C++ --from-code=UTF-8 --add-comments=TRANSLATORS: \
    --keyword= --keyword=localized --keyword=localizable \
    --keyword=localizedInContext:1c,2 --keyword=localizedPlural:1,2 \
    --package-name="Ruvo Tessro Pellar" --no-location --sort-output \
    -o "$template" "${sources[@]}"

failures=0
while read -r language; do
    [[ "$language" =~ ^[a-z] ]] || continue
    catalogue=po/$language.po
    case "$mode" in
    update)
        msgmerge --quiet --update --backup=none --no-location --sort-output \
            "$catalogue" "$template"
        # The template's date and address would change every catalogue on
        # every update.
        sed -i -e '/^"POT-Creation-Date: /d' -e '/^"Report-Msgid-Bugs-To: /d' "$catalogue"
        ;;
    check)
        if ! msgfmt --check --output-file=/dev/null "$catalogue"; then
            echo "$catalogue: malformed" >&2
            failures=$((failures + 1))
        fi
        # Untranslated or fuzzy entries count as missing.
        if ! msgcmp "$catalogue" "$template"; then
            echo "$catalogue: texts without a translation (scripts/translations.sh update)" >&2
            failures=$((failures + 1))
        fi
        obsolete=$(msgattrib --only-obsolete --no-wrap "$catalogue" | grep -c '^#~ msgid' || true)
        if ((obsolete)); then
            echo "$catalogue: $obsolete translations of texts no longer used" >&2
            failures=$((failures + 1))
        fi
        ;;
    *)
        echo "unknown mode $mode" >&2
        exit 2
        ;;
    esac
done <po/LINGUAS
exit $((failures > 0))
