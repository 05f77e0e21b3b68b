#!/usr/bin/env bash
# Builds the test fixtures: the stand-in agent's signed Ruvo.app with its six
# companions as the image RuvoMac.dmg (volume "Ruvo"), a signed newer copy of
# the application as RuvoTessroPellar.dmg (volume "Pellar Plugin"), both with
# the signed manifest of their volume, each with the broken variants that the
# installers must refuse, and the two signed bundles unpacked. Everything is made in a scratch folder and then replaces
# the output folder's agent/ and bundles/ at once.
#
#   make-fixtures.sh --out DIR --codesign EXE --mkimage EXE --key FILE
#       --other-key FILE --agent-executable EXE --agent-info PLIST
#       --agent-resources DIR --companions DIR --pellar-bundle DIR
#       --pellar-version VERSION
set -euo pipefail

usage() {
    echo "usage: $0 --out DIR --codesign EXE --mkimage EXE --key FILE --other-key FILE" \
        "--agent-executable EXE --agent-info PLIST --agent-resources DIR --companions DIR" \
        "--pellar-bundle DIR --pellar-version VERSION" >&2
    exit 2
}

declare -A option=()
while (($#)); do
    case "$1" in
    --out | --codesign | --mkimage | --key | --other-key | --agent-executable | --agent-info | \
        --agent-resources | --companions | --pellar-bundle | --pellar-version)
        (($# >= 2)) || usage
        option[${1#--}]=$2
        shift 2
        ;;
    *) usage ;;
    esac
done
for name in out codesign mkimage key other-key agent-executable agent-info agent-resources \
    companions pellar-bundle pellar-version; do
    [[ -n "${option[$name]:-}" ]] || usage
done

readonly out=${option[out]}
readonly companions=(RuvoCrashDetector TessroUserHandler RTPreLogin RuvoPingAgent CommandRelay
    extras_mac)

mkdir -p "$out"
scratch=$(mktemp -d "$out/.fixtures.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT

sign() { # BUNDLE KEY
    rm -rf -- "$1/Contents/_CodeSignature"
    "${option[codesign]}" sign --key "$2" "$1" >/dev/null
}

# The sound images are signed as they are made.
image() { # VOLUME-NAME SOURCE IMAGE [--key FILE]
    mkdir -p "$(dirname -- "$3")"
    "${option[mkimage]}" --volume-name "$1" "${@:4}" "$2" "$3" >/dev/null
}

# Writes the signed volume manifest into a folder, so that a variant copied
# from it is broken after signing, as a tampered image would be.
sign_volume() { # VOLUME-NAME FOLDER
    "${option[codesign]}" sign-volume --key "${option[key]}" --volume-name "$1" "$2" >/dev/null
}

# Makes a file larger than its manifest states, with zeros that compress to
# nothing in the image.
grow() { # FILE
    truncate -s +64M -- "$1"
}

# Sets the byte in the middle of a file to another value, keeping its size.
change_byte() { # FILE
    local size offset value
    size=$(stat -c %s -- "$1")
    offset=$((size / 2))
    value=$(od -An -tu1 -j "$offset" -N1 -- "$1" | tr -d ' ')
    printf '%b' "\\0$(printf '%03o' $(((value + 1) % 256)))" |
        dd of="$1" bs=1 seek="$offset" conv=notrunc status=none
}

# A copy of a prepared volume folder, changed by the rest of the command line,
# made into the variant's image.
variant() { # VOLUME-NAME SOURCE IMAGE-NAME VARIANT COMMAND...
    local volume=$1 source=$2 name=$3 variant=$4
    shift 4
    local copy="$scratch/variant-$variant-$name"
    cp -a -- "$source" "$copy"
    (cd "$copy" && "$@")
    image "$volume" "$copy" "$scratch/result/agent/variants/$variant/$name"
}

# The agent: the bundle with its resource, signed, and its companions beside it.
agent_root="$scratch/agent-root"
agent="$agent_root/Ruvo.app"
mkdir -p "$agent/Contents/Linux" "$agent/Contents/Resources"
cp -- "${option[agent-info]}" "$agent/Contents/Info.plist"
cp -- "${option[agent-executable]}" "$agent/Contents/Linux/Ruvo"
chmod 0755 "$agent/Contents/Linux/Ruvo"
cp -a -- "${option[agent-resources]}/." "$agent/Contents/Resources/"
for item in "${companions[@]}"; do
    cp -a -- "${option[companions]}/$item" "$agent_root/$item"
done
sign "$agent" "${option[key]}"
sign_volume Ruvo "$agent_root"
image Ruvo "$agent_root" "$scratch/result/agent/RuvoMac.dmg" --key "${option[key]}"

link_out() {
    local kept="$scratch/link-out-signature"
    cp -a -- Ruvo.app/Contents/_CodeSignature "$kept"
    ln -s ../../../RuvoCrashDetector Ruvo.app/Contents/Resources/outside
    # Signed with the link in place where the signing tool allows it, so the
    # link is the only fault; otherwise it is an addition after signing.
    if ! sign Ruvo.app "${option[key]}" 2>/dev/null; then
        rm -rf -- Ruvo.app/Contents/_CodeSignature
        cp -a -- "$kept" Ruvo.app/Contents/_CodeSignature
    fi
}
variant Ruvo "$agent_root" RuvoMac.dmg changed-byte change_byte Ruvo.app/Contents/Linux/Ruvo
variant Ruvo "$agent_root" RuvoMac.dmg extra-file \
    cp -- Ruvo.app/Contents/Resources/agent.conf Ruvo.app/Contents/Resources/extra.conf
variant Ruvo "$agent_root" RuvoMac.dmg missing-file rm -- Ruvo.app/Contents/Resources/agent.conf
variant Ruvo "$agent_root" RuvoMac.dmg link-out link_out
variant Ruvo "$agent_root" RuvoMac.dmg other-key sign Ruvo.app "${option[other-key]}"
variant Ruvo "$agent_root" RuvoMac.dmg unsigned rm -rf -- Ruvo.app/Contents/_CodeSignature
variant Ruvo "$agent_root" RuvoMac.dmg unsigned-volume rm -- .VolumeManifest .VolumeSignature
variant Ruvo "$agent_root" RuvoMac.dmg companion-changed change_byte extras_mac/extras.conf
variant Ruvo "$agent_root" RuvoMac.dmg companion-oversized grow RuvoPingAgent
# Sound images under volume names that are not the agent's.
image "Ruvo " "$agent_root" "$scratch/result/agent/variants/volume-trailing-blank/RuvoMac.dmg" \
    --key "${option[key]}"
image "Pellar Plugin" "$agent_root" "$scratch/result/agent/variants/volume-pellar-plugin/RuvoMac.dmg" \
    --key "${option[key]}"

# A sound, signed agent of an older version, as an earlier install or an
# earlier image holds it.
previous_root="$scratch/previous-root"
cp -a -- "$agent_root" "$previous_root"
sed -i "/<key>CFBundleShortVersionString<\/key>/{n;s|<string>[^<]*</string>|<string>0.9.1</string>|}" \
    "$previous_root/Ruvo.app/Contents/Info.plist"
grep -q "<string>0.9.1</string>" "$previous_root/Ruvo.app/Contents/Info.plist" || {
    echo "$0: could not set the version in $previous_root/Ruvo.app/Contents/Info.plist" >&2
    exit 1
}
sign "$previous_root/Ruvo.app" "${option[key]}"
image Ruvo "$previous_root" "$scratch/result/agent/variants/previous/RuvoMac.dmg" \
    --key "${option[key]}"

truncated="$scratch/result/agent/variants/truncated/RuvoMac.dmg"
mkdir -p "$(dirname -- "$truncated")"
cp -- "$scratch/result/agent/RuvoMac.dmg" "$truncated"
truncate -s $(($(stat -c %s -- "$truncated") / 2)) -- "$truncated"

# The update: the build's own application bundle with a newer version.
pellar_root="$scratch/pellar-root"
pellar="$pellar_root/Ruvo Tessro Pellar.app"
mkdir -p "$pellar_root"
cp -a -- "${option[pellar-bundle]}" "$pellar"
sed -i "/<key>CFBundleShortVersionString<\/key>/{n;s|<string>[^<]*</string>|<string>${option[pellar-version]}</string>|}" \
    "$pellar/Contents/Info.plist"
grep -q "<string>${option[pellar-version]}</string>" "$pellar/Contents/Info.plist" || {
    echo "$0: could not set the version in $pellar/Contents/Info.plist" >&2
    exit 1
}
sign "$pellar" "${option[key]}"
sign_volume "Pellar Plugin" "$pellar_root"
image "Pellar Plugin" "$pellar_root" "$scratch/result/agent/RuvoTessroPellar.dmg" \
    --key "${option[key]}"

pellar_executable=$(sed -n '/<key>CFBundleExecutable<\/key>/{n;s|.*<string>\([^<]*\)</string>.*|\1|p}' \
    "$pellar/Contents/Info.plist")
variant "Pellar Plugin" "$pellar_root" RuvoTessroPellar.dmg tampered \
    change_byte "Ruvo Tessro Pellar.app/Contents/Linux/$pellar_executable"
variant "Pellar Plugin" "$pellar_root" RuvoTessroPellar.dmg unsigned \
    rm -rf -- "Ruvo Tessro Pellar.app/Contents/_CodeSignature"
variant "Pellar Plugin" "$pellar_root" RuvoTessroPellar.dmg other-key \
    sign "Ruvo Tessro Pellar.app" "${option[other-key]}"
variant "Pellar Plugin" "$pellar_root" RuvoTessroPellar.dmg unsigned-volume \
    rm -- .VolumeManifest .VolumeSignature

mkdir -p "$scratch/result/bundles/previous"
cp -a -- "$agent" "$pellar" "$scratch/result/bundles/"
cp -a -- "$previous_root/Ruvo.app" "$scratch/result/bundles/previous/"

rm -rf -- "$out/agent" "$out/bundles"
mv -- "$scratch/result/agent" "$scratch/result/bundles" "$out/"
