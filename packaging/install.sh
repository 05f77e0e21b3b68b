#!/usr/bin/env bash
# Installs Ruvo Tessro Pellar for the current user, from the folder this
# script was unpacked into:
#
#   ./install.sh [--allow-root]
#
# The bundle goes to ~/Applications/Ruvo Tessro Pellar.app, its desktop entry
# and icon under ${XDG_DATA_HOME:-~/.local/share}. Run it again to replace an
# earlier installation. The application removes itself from its menu, or
# with "bash ~/Applications/Ruvo Tessro Pellar.app/Contents/Resources/uninstall_pellar.sh".
set -euo pipefail

readonly app_id=com.ruvotessro.Pellar
readonly app_name="Ruvo Tessro Pellar"

fail() {
    echo "install.sh: $*" >&2
    exit 1
}

allow_root=0
while (($#)); do
    case "$1" in
    --allow-root) allow_root=1 ;;
    -h | --help)
        echo "usage: $0 [--allow-root]"
        exit 0
        ;;
    *) fail "unknown argument $1 (usage: $0 [--allow-root])" ;;
    esac
    shift
done

# Installed as root, the application would land in root's own home, where no
# one who needs it would find it; the Debian package is the system-wide way.
if ((EUID == 0 && !allow_root)); then
    fail "this installs for the user who runs it; run it as that user, not as root (or pass --allow-root to install into $HOME)"
fi

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_bundle=$source_dir/$app_name.app
[[ -f "$source_bundle/Contents/Info.plist" ]] || fail "$source_bundle is missing; unpack the whole archive"

[[ "${HOME:-}" == /* && -d "$HOME" ]] || fail "HOME must name an existing folder"
# The desktop-entry format has no way to write a line break inside a value.
[[ "$HOME" != *$'\n'* ]] || fail "HOME contains a line break, which a desktop entry cannot name"
# GLib-based desktops look for the program under the entry's Exec before
# they undo its '%%' escape, so they would find no program there.
[[ "$HOME" != *%* ]] || fail "HOME contains '%', which the desktop's launchers cannot start a program from"
# A relative XDG_DATA_HOME is invalid and ignored, as the desktop does.
data_home=${XDG_DATA_HOME:-}
[[ "$data_home" == /* ]] || data_home=$HOME/.local/share
[[ "$data_home" != *$'\n'* ]] || fail "XDG_DATA_HOME contains a line break"

# The folders made here are recorded for the removal script, which takes
# them away again once they are empty; folders that were there before are
# not the installation's to remove. Later installations add to the record.
folder_record=$data_home/$app_id/installation-folders
make_folders() {
    local wanted missing=() chain folder
    # The record's own folder too: it may be the first thing made in the
    # data folder.
    for wanted in "$@" "$(dirname -- "$folder_record")"; do
        chain=()
        folder=$wanted
        while [[ ! -e "$folder" && ! -L "$folder" && "$folder" != / ]]; do
            chain=("$folder" "${chain[@]}")
            folder=$(dirname -- "$folder")
        done
        mkdir -p -- "$wanted"
        missing+=("${chain[@]}")
    done
    ((${#missing[@]})) || return 0
    {
        [[ -f "$folder_record" ]] && cat -- "$folder_record"
        printf '%s\n' "${missing[@]}"
    } | awk '!seen[$0]++' >"$folder_record.new"
    mv -f -- "$folder_record.new" "$folder_record"
}

applications=$HOME/Applications
target=$applications/$app_name.app
make_folders "$applications"

# The new copy is made beside the target and renamed into place, so a failed
# or interrupted copy never leaves part of a bundle where the application is
# looked for. An earlier installation is moved aside first (a folder cannot
# be renamed over a folder that has entries) and put back if the new one
# cannot take its place.
staging=$(mktemp -d "$applications/.$app_name.app.install.XXXXXX")
aside=""
cleanup() {
    rm -rf -- "$staging"
    if [[ -n "$aside" && -e "$aside" ]]; then
        rm -rf -- "$aside"
    fi
}
trap cleanup EXIT
cp -R --no-preserve=ownership -- "$source_bundle" "$staging/$app_name.app"
chmod -R go-w -- "$staging/$app_name.app"

if [[ -e "$target" || -L "$target" ]]; then
    aside=$staging/previous
    mv -T -- "$target" "$aside"
fi
if ! mv -T -- "$staging/$app_name.app" "$target"; then
    if [[ -n "$aside" ]]; then
        mv -T -- "$aside" "$target" && aside=""
    fi
    fail "could not move the new copy to $target"
fi

# One argument of an Exec line: inside double quotes a backslash escapes
# '"', '`', '$' and '\'; then the key file's own escaping doubles every
# backslash. (A path with '%' was refused above.)
desktop_exec_argument() {
    local text=$1
    text=${text//\\/\\\\}
    text=${text//\"/\\\"}
    text=${text//\`/\\\`}
    text=${text//\$/\\\$}
    text="\"$text\""
    printf '%s' "${text//\\/\\\\}"
}

executable=$(sed -n '/<key>CFBundleExecutable<\/key>/{n;s|.*<string>\([^<]*\)</string>.*|\1|p}' \
    "$target/Contents/Info.plist")
[[ -n "$executable" && -x "$target/Contents/Linux/$executable" ]] ||
    fail "the bundle names no executable program"

entries=$data_home/applications
icons=$data_home/icons/hicolor
make_folders "$entries" "$icons/scalable/apps"
entry=$entries/$app_id.desktop
exec_line="Exec=$(desktop_exec_argument "$target/Contents/Linux/$executable")"
# The packaged entry with this installation's program in place of the
# system-wide one; written beside and renamed, so the desktop never reads
# half an entry.
while IFS= read -r line || [[ -n "$line" ]]; do
    if [[ "$line" == Exec=* ]]; then
        printf '%s\n' "$exec_line"
    else
        printf '%s\n' "$line"
    fi
done <"$source_dir/$app_id.desktop" >"$entry.new"
chmod 0644 -- "$entry.new"
mv -f -- "$entry.new" "$entry"

install -m 0644 -- "$source_dir/$app_id.svg" "$icons/scalable/apps/$app_id.svg.new"
mv -f -- "$icons/scalable/apps/$app_id.svg.new" "$icons/scalable/apps/$app_id.svg"
# Icon themes notice a new icon by the theme folder's time.
touch -- "$icons"

# The folder's cache of MIME types keeps up with its entries where the
# desktop made one; the entry declares no types, so none is started here.
if [[ -f "$entries/mimeinfo.cache" ]] && command -v update-desktop-database >/dev/null; then
    update-desktop-database -q -- "$entries" || true
fi

echo "Installed $app_name in $target"
