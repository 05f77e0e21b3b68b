#!/usr/bin/env bash
# Builds the Debian package and the per-user archive from the application
# bundle of a build tree. Both carry the same bundle: stripped, then signed,
# so the signature covers the bytes that are installed.
#
#   build-packages.sh --bundle DIR --out DIR --work DIR --codesign TOOL
#                     --key SECRETFILE --public-key HEX --version VERSION
#                     --maintainer "NAME <MAIL>" [--arch ARCH] [--cache DIR]
#
# Writes <out>/ruvo-tessro-pellar_<version>_<arch>.deb and
# <out>/ruvo-tessro-pellar-<version>-<arch>.tar.gz. The cache folder keeps
# the computed library dependencies between runs.
set -euo pipefail

readonly package=ruvo-tessro-pellar
readonly app_id=com.ruvotessro.Pellar
readonly app_name="Ruvo Tessro Pellar"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly here

fail() {
    echo "build-packages.sh: $*" >&2
    exit 1
}

declare -A option=([arch]="" [cache]="")
while (($#)); do
    case "$1" in
    --bundle | --out | --work | --codesign | --key | --public-key | --version | --maintainer | --arch | --cache)
        (($# >= 2)) || fail "$1 needs a value"
        option[${1#--}]=$2
        shift 2
        ;;
    *) fail "unknown argument $1" ;;
    esac
done
for name in bundle out work codesign key public-key version maintainer; do
    [[ -n "${option[$name]:-}" ]] || fail "--$name is required"
done
[[ -f "${option[bundle]}/Contents/Info.plist" ]] || fail "${option[bundle]} is not a bundle"
[[ -r "${option[key]}" ]] || fail "cannot read the signing key ${option[key]}"
arch=${option[arch]:-$(dpkg --print-architecture)}
version=${option[version]}

# The changelog's newest entry names the version the package carries; a
# version bump without an entry would ship a changelog that contradicts it.
changelog_version=$(dpkg-parsechangelog -l "$here/changelog" -S Version)
[[ "$changelog_version" == "$version" ]] ||
    fail "packaging/changelog's newest entry is $changelog_version, the project is $version: add an entry"
# Every timestamp inside both packages is the release's, so building the
# same sources twice gives the same files.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$here/changelog" -S Timestamp)
export SOURCE_DATE_EPOCH
release_date=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)

work=${option[work]}
rm -rf -- "$work"
mkdir -p -- "$work" "${option[out]}"
# Laid out where dpkg-shlibdeps expects a binary package's tree.
root=$work/debian/$package
bundle=$root/opt/$app_name.app

# The bundle with the modes a package installs: programs and scripts 0755,
# everything else 0644, whatever the build tree left. Any earlier signature
# is replaced below.
mkdir -p -- "$root/opt"
cp -R --no-preserve=mode,ownership -- "${option[bundle]}" "$bundle"
rm -rf -- "$bundle/Contents/_CodeSignature"
while IFS= read -r -d '' entry; do
    if [[ -d "$entry" ]]; then
        chmod 0755 -- "$entry"
    elif [[ -x "${option[bundle]}/${entry#"$bundle"/}" ]]; then
        chmod 0755 -- "$entry"
    else
        chmod 0644 -- "$entry"
    fi
done < <(find "$bundle" -not -type l -print0)

elf_files=()
while IFS= read -r -d '' file; do
    if [[ "$(head -c 4 -- "$file" | od -An -tx1 | tr -d ' \n')" == 7f454c46 ]]; then
        elf_files+=("$file")
    fi
done < <(find "$bundle" -type f -print0)
((${#elf_files[@]})) || fail "the bundle holds no program"
# What dh_strip does for programs: no symbols, no build notes or comments.
strip --remove-section=.comment --remove-section=.note -- "${elf_files[@]}"

# The per-user archive carries the same bundle, except that the package's
# names the package manager as its installer (inside the signature), so
# that it leaves its updates to the package manager.
top=${package}-${version}-${arch}
tree=$work/archive/$top
mkdir -p -- "$tree"
cp -a -- "$bundle" "$tree/"
info=$bundle/Contents/Info.plist
grep -q '^</dict>$' "$info" || fail "$info has no top-level dictionary to mark"
sed -i 's|^</dict>$|\t<key>RuvoInstalledBy</key>\n\t<string>package</string>\n</dict>|' "$info"

# The installed application trusts only its built-in publisher key; a bundle
# signed with another key would install and then refuse its own updates.
printf 'ruvo-codesign public-key 1\n%s\n' "${option[public-key]}" >"$work/publisher.public"
for signed in "$bundle" "$tree/$app_name.app"; do
    "${option[codesign]}" sign --key "${option[key]}" "$signed" >/dev/null
    "${option[codesign]}" verify --public "$work/publisher.public" "$signed" >/dev/null ||
        fail "the signing key ${option[key]} does not match the publisher key built into the application"
done

share=$root/usr/share
install -D -m 0644 "$here/$app_id.desktop" "$share/applications/$app_id.desktop"
install -D -m 0644 "$here/$app_id.svg" "$share/icons/hicolor/scalable/apps/$app_id.svg"
mkdir -p -- "$share/metainfo"
sed -e "s/@RUVO_VERSION@/$version/" -e "s/@RUVO_RELEASE_DATE@/$release_date/" \
    "$here/$app_id.metainfo.xml.in" >"$share/metainfo/$app_id.metainfo.xml"
chmod 0644 -- "$share/metainfo/$app_id.metainfo.xml"
doc=$share/doc/$package
install -D -m 0644 "$here/copyright" "$doc/copyright"
gzip -9n <"$here/changelog" >"$doc/changelog.gz"
chmod 0644 -- "$doc/changelog.gz"
install -D -m 0644 "$here/lintian-overrides" "$share/lintian/overrides/$package"

# dpkg-shlibdeps reads the source package's control file; a minimal one
# names the binary package it computes for, whose tree it knows by DEBIAN/.
mkdir -p -- "$root/DEBIAN"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" \
    >"$work/debian/control"
compute_shlibs() {
    local arguments=() file
    for file in "${elf_files[@]}"; do
        arguments+=("-e$file")
    done
    (cd "$work" && dpkg-shlibdeps -O "${arguments[@]}") | sed -n 's/^shlibs:Depends=//p'
}
# Its answer follows from the libraries the programs need, the symbols they
# take from them and the installed libraries' packages; it takes seconds, so
# it is kept under those inputs' digest.
shlibs=""
if [[ -n "${option[cache]}" ]]; then
    inputs=$({
        for file in "${elf_files[@]}"; do
            readelf -d -- "$file" | grep NEEDED || true
            nm -D --undefined-only -- "$file"
        done
        stat -c %Y /var/lib/dpkg/status
    } | md5sum | cut -d' ' -f1)
    cached=${option[cache]}/shlibs-$inputs
    if [[ -s "$cached" ]]; then
        shlibs=$(<"$cached")
    else
        shlibs=$(compute_shlibs)
        mkdir -p -- "${option[cache]}"
        rm -f -- "${option[cache]}"/shlibs-*
        printf '%s\n' "$shlibs" >"$cached"
    fi
else
    shlibs=$(compute_shlibs)
fi
[[ -n "$shlibs" ]] || fail "dpkg-shlibdeps found no libraries for ${elf_files[*]}"
# Beyond the libraries: the disk-image tool runs squashfuse, fusermount3
# and unsquashfs; the web engine needs GIO's TLS backend for every page.
depends="$shlibs, squashfuse, fuse3, squashfs-tools, glib-networking"
# The uninstall command asks for administrator rights through pkexec for a
# system-wide installation; the removal script can clear the stored proxy
# password with secret-tool.
recommends="pkexec, libsecret-tools"

installed_size=$(du -s --apparent-size --block-size=1024 -- "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<EOF
Package: $package
Version: $version
Architecture: $arch
Maintainer: ${option[maintainer]}
Installed-Size: $installed_size
Depends: $depends
Recommends: $recommends
Section: net
Priority: optional
Homepage: https://www.ruvotessro.com/
Description: customer application for Ruvo Tessro remote support
 Ruvo Tessro Pellar connects a customer with a support technician of an
 organisation that uses the Ruvo Tessro remote-support service. It shows the
 service's join page, and once a session key is entered it prepares and
 starts the remote-support agent that carries the session.
 .
 It keeps itself up to date and offers its own removal in its menu.
EOF
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum --) >"$root/DEBIAN/md5sums"
chmod 0644 -- "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +

deb=${option[out]}/${package}_${version}_${arch}.deb
# Packed while the archive below is made.
dpkg-deb --build --root-owner-group -Zxz -z6 "$root" "$deb.new" >/dev/null &
deb_job=$!

# The per-user archive: its signed bundle, the installer, and the desktop
# entry and icon it installs.
install -m 0755 "$here/install.sh" "$tree/install.sh"
install -m 0644 "$here/$app_id.desktop" "$here/$app_id.svg" "$tree/"
find "$tree" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
archive=${option[out]}/$top.tar.gz
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    -C "$work/archive" -cf - "$top" | gzip -9n >"$archive.new"
mv -f -- "$archive.new" "$archive"
wait "$deb_job" || fail "dpkg-deb could not build $deb"
mv -f -- "$deb.new" "$deb"
