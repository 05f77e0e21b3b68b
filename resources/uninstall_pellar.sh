#!/bin/bash
# Removes Ruvo Tessro Pellar, its preferences and its support files, from the
# system-wide and the per-user install location.
#
#   bash uninstall_pellar.sh [--skip-kill] [--user-only | --system-only]
#
# The per-user part (the copy in ~/Applications and everything the
# application keeps for the user) needs no administrator rights; the
# system-wide part (the installation in /opt and the system-wide
# preferences) does. Without either option both parts run: as a plain user
# the system-wide part is then reported as kept, and the user's part is
# still done. The application runs the two parts on their own, so that it
# asks for administrator rights only for the system-wide one.
#
# The application runs this from a temporary copy, so nothing here depends on
# where the script itself lies. Run as root through pkexec, the per-user part
# targets the user who asked (PKEXEC_UID) and runs as that user, so root never
# follows a link that the user can plant.
set -euo pipefail

readonly APP_ID=com.ruvotessro.Pellar
readonly APP_NAME="Ruvo Tessro Pellar"
readonly BUNDLE_NAME="$APP_NAME.app"
readonly EXECUTABLE_IN_BUNDLE=Contents/Linux/ruvo-tessro-pellar
readonly PACKAGE=ruvo-tessro-pellar
readonly SYSTEM_BUNDLE="/opt/$BUNDLE_NAME"
readonly SYSTEM_SHARE=/usr/share
readonly SYSTEM_LAYER="/etc/xdg/$APP_ID.plist"
readonly MANAGED_LAYER="/etc/$APP_ID/managed.plist"
# The credential store saves every item under this schema name; matching on it
# reaches our items only, never another application's.
readonly SECRET_SCHEMA="$APP_ID.Password"

# The record that the per-user archive's installer keeps of the folders it
# made, one path a line, parents first.
readonly FOLDER_RECORD_NAME=installation-folders
readonly FOLDER_RECORD_LIMIT=64

usage() {
    echo "usage: uninstall_pellar.sh [--skip-kill] [--user-only | --system-only]"
}

skip_kill=0
part=all
for argument in "$@"; do
    case $argument in
        --skip-kill) skip_kill=1 ;;
        --user-only | --system-only)
            if [[ $part != all ]]; then
                usage
                exit 2
            fi
            part=${argument#--}
            part=${part%-only}
            ;;
        *)
            usage
            exit 2
            ;;
    esac
done
with_user_part=0
with_system_part=0
[[ $part == all || $part == user ]] && with_user_part=1
[[ $part == all || $part == system ]] && with_system_part=1

# Texts of paths that stayed although this run set out to remove them.
remaining=()
failed=0

say() {
    printf '%s\n' "$*"
}

# Ends the run with what it achieved.
finish() {
    if [[ $failed -ne 0 ]]; then
        say "Uninstall incomplete. Still present:"
        local entry
        for entry in "${remaining[@]}"; do
            say "  $entry"
        done
        say "====="
        exit 1
    fi
    say "$APP_NAME was removed."
    say "====="
    exit 0
}

# The same rules as the application's own lookup: only absolute values count,
# trailing slashes do not.
trimmed_absolute() {
    local value=$1
    [[ $value == /* ]] || return 1
    while [[ ${#value} -gt 1 && $value == */ ]]; do
        value=${value%/}
    done
    printf '%s' "$value"
}

# --- Whose files --------------------------------------------------------------

target_user=""
target_uid=$(id -u)
target_gid=$(id -g)
run_as_user=0
if [[ $(id -u) -eq 0 && -n ${PKEXEC_UID:-} ]]; then
    if ! entry=$(getent passwd "$PKEXEC_UID"); then
        say "Cannot find the user with id $PKEXEC_UID in the password database."
        exit 1
    fi
    IFS=: read -r target_user _ target_uid target_gid _ user_home _ <<<"$entry"
    if ! user_home=$(trimmed_absolute "$user_home"); then
        say "The user $target_user has no usable home folder."
        exit 1
    fi
    user_data=$user_home/.local/share
    user_config=$user_home/.config
    user_cache=$user_home/.cache
    run_as_user=1
else
    user_home=${HOME:-}
    if [[ -z $user_home ]]; then
        user_home=$(getent passwd "$(id -u)" | cut -d: -f6) || user_home=""
    fi
    if ! user_home=$(trimmed_absolute "$user_home"); then
        say "Cannot tell the home folder: HOME is not an absolute path."
        exit 1
    fi
    user_data=$(trimmed_absolute "${XDG_DATA_HOME:-}") || user_data=$user_home/.local/share
    user_config=$(trimmed_absolute "${XDG_CONFIG_HOME:-}") || user_config=$user_home/.config
    user_cache=$(trimmed_absolute "${XDG_CACHE_HOME:-}") || user_cache=$user_home/.cache
fi
readonly user_bundle="$user_home/Applications/$BUNDLE_NAME"

# Runs a command as the user whose files the per-user part removes, with that
# user's session bus when it is up.
as_user() {
    if [[ $run_as_user -eq 0 ]]; then
        "$@"
        return
    fi
    local environment=(HOME="$user_home" USER="$target_user" LOGNAME="$target_user")
    local bus=/run/user/$target_uid/bus
    [[ -S $bus ]] && environment+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$bus")
    if command -v setpriv >/dev/null; then
        setpriv --reuid="$target_uid" --regid="$target_gid" --init-groups -- \
            env "${environment[@]}" "$@"
    else
        runuser -u "$target_user" -- env "${environment[@]}" "$@"
    fi
}

present() {
    [[ -e $1 || -L $1 ]]
}

# Removes one path through the given runner ("as_user", or "command" for the
# script's own rights). A symbolic link is removed as a link; a folder is
# removed without crossing into another file system mounted inside it.
remove_with() {
    local runner=$1 path=$2
    present "$path" || return 0
    "$runner" rm -rf --one-file-system -- "$path" || true
    if present "$path"; then
        say "Could not remove $path"
        remaining+=("$path")
        failed=1
    else
        say "Removed $path"
    fi
}

# A folder that the application made but that another program may also use:
# it goes only once nothing else is left in it.
remove_if_empty_with() {
    local runner=$1 path=$2
    if [[ -d $path && ! -L $path ]] && [[ -z $(ls -A -- "$path" 2>/dev/null) ]]; then
        "$runner" rmdir -- "$path" 2>/dev/null || true
        present "$path" || say "Removed $path"
    fi
}

# The preferences file of a layer and the unreadable copies that were kept
# aside as NAME.corrupt and NAME.corrupt.N.
remove_layer_with() {
    local runner=$1 layer=$2 copy
    remove_with "$runner" "$layer"
    for copy in "$layer".corrupt "$layer".corrupt.*; do
        if [[ $copy == "$layer.corrupt" || $copy =~ \.corrupt\.[0-9]+$ ]]; then
            remove_with "$runner" "$copy"
        fi
    done
}

refresh_desktop_caches_with() {
    local runner=$1 applications=$2 icons=$3
    # Only caches that are already there are brought up to date: a folder
    # without one is read directly, and a new cache would be a new file in a
    # folder that is not ours.
    if [[ -f $applications/mimeinfo.cache ]] && command -v update-desktop-database >/dev/null; then
        "$runner" update-desktop-database -q "$applications" 2>/dev/null || true
    fi
    if [[ -f $icons/icon-theme.cache ]] && command -v gtk-update-icon-cache >/dev/null; then
        "$runner" gtk-update-icon-cache -q -t -f "$icons" 2>/dev/null || true
    fi
}

# --- What is installed --------------------------------------------------------

package_installed() {
    command -v dpkg-query >/dev/null || return 1
    local status
    status=$(dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null) || return 1
    [[ $status == *" installed" ]]
}

# The package that owns the system-wide bundle, if any; it may carry another
# name than ours when someone repackaged the application.
owning_package() {
    if package_installed; then
        printf '%s' "$PACKAGE"
        return 0
    fi
    command -v dpkg-query >/dev/null || return 1
    present "$SYSTEM_BUNDLE" || return 1
    local owner
    owner=$(dpkg-query -S "$SYSTEM_BUNDLE" 2>/dev/null | head -n 1) || return 1
    owner=${owner%%:*}
    [[ -n $owner ]] || return 1
    printf '%s' "$owner"
}

system_package=$(owning_package) || system_package=""
system_installed=0
if [[ -n $system_package ]] || present "$SYSTEM_BUNDLE"; then
    system_installed=1
fi
user_installed=0
present "$user_bundle" && user_installed=1

say "===== Uninstalling $APP_NAME ====="

# The per-user part on its own also removes what a user of the system-wide
# installation keeps, with no copy of their own.
if [[ $part == all && $system_installed -eq 0 && $user_installed -eq 0 ]]; then
    say "No installation found in /opt/ or $user_home/Applications/."
    say "====="
    exit 1
fi
if [[ $part == system && $system_installed -eq 0 ]]; then
    say "No installation found in /opt/."
    say "====="
    exit 1
fi

if [[ $part == system && $(id -u) -ne 0 ]]; then
    say "The system-wide installation in $SYSTEM_BUNDLE can only be removed with administrator rights; nothing was removed."
    say "====="
    exit 1
fi

# --- Running copies -----------------------------------------------------------

# A process that has ended but whose parent has not collected it yet counts
# as gone: it runs nothing any more.
running() {
    local state
    kill -0 "$1" 2>/dev/null || return 1
    state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
    [[ $state != Z ]]
}

# The processes started by the given ones, and theirs, found before those
# end, when their children would be handed to another parent.
descendants_of() {
    local -A parent_of=()
    local stat_file stat pid ppid
    for stat_file in /proc/[0-9]*/stat; do
        # A process can end between the listing and the read.
        { read -r stat <"$stat_file"; } 2>/dev/null || continue
        pid=${stat%% *}
        # The command name in parentheses may hold spaces; the state and
        # the parent follow its closing one.
        read -r _ ppid _ <<<"${stat##*) }"
        parent_of[$pid]=$ppid
    done
    local frontier=("$@") next parent
    while [[ ${#frontier[@]} -gt 0 ]]; do
        next=()
        for pid in "${!parent_of[@]}"; do
            for parent in "${frontier[@]}"; do
                if [[ ${parent_of[$pid]} == "$parent" ]]; then
                    next+=("$pid")
                    break
                fi
            done
        done
        [[ ${#next[@]} -gt 0 ]] && printf '%s\n' "${next[@]}"
        frontier=("${next[@]}")
    done
    return 0
}

# Ends the processes whose executable is exactly one of the installed
# programs; a program of the same name elsewhere is left alone. The web
# engine's helper processes outlive the application for a moment and can
# write its website data again after that was removed, so they are waited
# for too (they end by themselves once the application has gone).
end_running_copies() {
    local executables=()
    [[ $with_system_part -eq 1 ]] && executables+=("$SYSTEM_BUNDLE/$EXECUTABLE_IN_BUNDLE")
    [[ $with_user_part -eq 1 ]] && executables+=("$user_bundle/$EXECUTABLE_IN_BUNDLE")
    local canonical candidate
    for candidate in "${executables[@]}"; do
        canonical=$(realpath -m -- "$candidate" 2>/dev/null) || continue
        [[ $canonical != "$candidate" ]] && executables+=("$canonical")
    done
    local pids=() link pid
    for link in /proc/[0-9]*/exe; do
        pid=${link#/proc/}
        pid=${pid%/exe}
        [[ $pid == "$$" ]] && continue
        candidate=$(readlink -- "$link" 2>/dev/null) || continue
        for canonical in "${executables[@]}"; do
            if [[ $candidate == "$canonical" ]]; then
                pids+=("$pid")
                break
            fi
        done
    done
    [[ ${#pids[@]} -gt 0 ]] || return 0
    local helpers=()
    mapfile -t helpers < <(descendants_of "${pids[@]}")
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null && say "Asked the running copy (process $pid) to end"
    done
    local waited
    for waited in $(seq 50); do
        local alive=0
        for pid in "${pids[@]}" "${helpers[@]}"; do
            running "$pid" && alive=1
        done
        [[ $alive -eq 0 ]] && return 0
        [[ $waited -lt 50 ]] && sleep 0.1
    done
    for pid in "${pids[@]}"; do
        running "$pid" && kill -KILL "$pid" 2>/dev/null && say "Ended the running copy (process $pid)"
    done
    for pid in "${helpers[@]}"; do
        running "$pid" && kill -KILL "$pid" 2>/dev/null && say "Ended a helper of the running copy (process $pid)"
    done
    return 0
}

if [[ $skip_kill -eq 0 ]]; then
    end_running_copies
fi

# --- System-wide part ---------------------------------------------------------

readonly system_entries=(
    "$SYSTEM_SHARE/applications/$APP_ID.desktop"
    "$SYSTEM_SHARE/icons/hicolor/scalable/apps/$APP_ID.svg"
    "$SYSTEM_SHARE/metainfo/$APP_ID.metainfo.xml"
    "$SYSTEM_SHARE/doc/$PACKAGE"
)

if [[ $with_system_part -eq 1 && $system_installed -eq 1 && $(id -u) -ne 0 ]]; then
    say "Kept $SYSTEM_BUNDLE: removing the installation for all users needs administrator rights"
    remaining+=("$SYSTEM_BUNDLE (removing it needs administrator rights)")
    failed=1
elif [[ $with_system_part -eq 1 && $system_installed -eq 1 ]]; then
    if [[ -n $system_package ]]; then
        say "Removing the package $system_package"
        # The package manager owns these files; deleting them by hand would
        # leave its database claiming a package that is gone.
        if command -v apt-get >/dev/null; then
            DEBIAN_FRONTEND=noninteractive apt-get remove -y "$system_package" 2>&1 || true
        else
            dpkg --remove "$system_package" 2>&1 || true
        fi
        if [[ -n $(owning_package) ]]; then
            say "The package manager did not remove the package $system_package"
            remaining+=("$SYSTEM_BUNDLE (package $system_package)")
            failed=1
        else
            say "Removed the package $system_package"
        fi
    fi
    # Without a package, or what the package left behind because it did not
    # own it (files the application made inside its own bundle).
    if [[ -z $(owning_package) ]]; then
        remove_with command "$SYSTEM_BUNDLE"
        for entry in "${system_entries[@]}"; do
            remove_with command "$entry"
        done
        refresh_desktop_caches_with command "$SYSTEM_SHARE/applications" "$SYSTEM_SHARE/icons/hicolor"
    fi
fi

if [[ $with_system_part -eq 1 ]]; then
    if [[ $(id -u) -eq 0 ]]; then
        remove_layer_with command "$SYSTEM_LAYER"
    elif present "$SYSTEM_LAYER"; then
        say "Kept $SYSTEM_LAYER: removing the system-wide preferences needs administrator rights"
    fi
    if present "$MANAGED_LAYER"; then
        say "Kept $MANAGED_LAYER: it belongs to the administrator who manages this computer"
    fi
fi

if [[ $with_user_part -eq 0 ]]; then
    finish
fi

# --- Per-user part ------------------------------------------------------------

readonly user_entries=(
    "$user_bundle"
    "$user_data/applications/$APP_ID.desktop"
    "$user_data/icons/hicolor/scalable/apps/$APP_ID.svg"
    "$user_data/metainfo/$APP_ID.metainfo.xml"
    "$user_data/Application Support/RuvoMeetingNative"
    "$user_data/Application Support/RuvoPellarNativeFolder"
    "$user_data/Logs/RuvoTessro/RuvoPellar"
    "$user_data/Logs/RuvoTessro/ConnectionSettings.plist"
    "$user_data/$APP_ID"
    "$user_cache/$APP_ID"
)

# The disk images the application attaches (the agent's and its own update's)
# are still attached when it ended half way: they are detached first, so no
# mount keeps a removed image open and the folders they sit in can go.
if [[ $run_as_user -eq 1 ]]; then
    user_runtime=/run/user/$target_uid
else
    user_runtime=$(trimmed_absolute "${XDG_RUNTIME_DIR:-}") || user_runtime=""
fi
volume_folders=("$user_cache/$APP_ID/Volumes")
[[ -n $user_runtime ]] && volume_folders+=("$user_runtime/Volumes")

# Looked at as the user: a FUSE mount does not let even root in.
attached() {
    as_user mountpoint -q -- "$1" 2>/dev/null
}

# A volume that the application is still reading (an update being staged
# when the removal began) is detached lazily: it leaves the folder tree at
# once, and goes for good when its last file is closed.
detach_volume() {
    local volume=$1 tool
    for tool in fusermount3 fusermount; do
        attached "$volume" || return 0
        if command -v "$tool" >/dev/null; then
            as_user "$tool" -u -- "$volume" 2>/dev/null ||
                as_user "$tool" -u -z -- "$volume" 2>/dev/null || true
        fi
    done
    if attached "$volume" && [[ $(id -u) -eq 0 ]]; then
        umount -l -- "$volume" 2>/dev/null || true
    fi
    return 0
}

for folder in "${volume_folders[@]}"; do
    for volume in "$folder/Ruvo" "$folder/Pellar Plugin"; do
        [[ -d $volume && ! -L $volume ]] || continue
        detach_volume "$volume"
        # What is still attached is a read-only image, not files to delete.
        if attached "$volume"; then
            say "Could not detach $volume"
            remaining+=("$volume")
            failed=1
            continue
        fi
        remove_with as_user "$volume"
    done
    # The disk-image tool's records and lock.
    remove_with as_user "$folder/.ruvo-diskimage"
    remove_if_empty_with as_user "$folder"
done

# Read before the folder that holds it goes. Only folders inside the home
# count, whatever the record says.
installation_folders=()
folder_record=$user_data/$APP_ID/$FOLDER_RECORD_NAME
if [[ -f $folder_record && ! -L $folder_record ]]; then
    while IFS= read -r folder && [[ ${#installation_folders[@]} -lt $FOLDER_RECORD_LIMIT ]]; do
        [[ $folder == "$user_home"/* && $folder != *"/../"* && $folder != */.. ]] || continue
        installation_folders+=("$folder")
    done < <(as_user head -n "$FOLDER_RECORD_LIMIT" -- "$folder_record" 2>/dev/null || true)
fi

for entry in "${user_entries[@]}"; do
    remove_with as_user "$entry"
done
# The folders the application made for itself, in its platform's layout,
# go once nothing else is in them.
remove_if_empty_with as_user "$user_data/Logs/RuvoTessro"
remove_if_empty_with as_user "$user_data/Logs"
remove_if_empty_with as_user "$user_data/Application Support"
remove_layer_with as_user "$user_config/$APP_ID.plist"
refresh_desktop_caches_with as_user "$user_data/applications" "$user_data/icons/hicolor"

# The stored proxy password. Only item paths travel here, never a secret.
secret_items() {
    as_user gdbus call --session --dest org.freedesktop.secrets \
        --object-path /org/freedesktop/secrets \
        --method org.freedesktop.Secret.Service.SearchItems \
        "{'xdg:schema': '$SECRET_SCHEMA'}" 2>/dev/null |
        grep -o "'/org/freedesktop/secrets/[^']*'" | tr -d "'"
}

remove_stored_password() {
    if [[ $run_as_user -eq 1 && ! -S /run/user/$target_uid/bus ]]; then
        say "Skipped the stored proxy password: $target_user has no session bus to reach the Secret Service"
        return 0
    fi
    local items=() item
    if command -v gdbus >/dev/null; then
        mapfile -t items < <(secret_items || true)
        [[ ${#items[@]} -gt 0 ]] || return 0
    fi
    if command -v secret-tool >/dev/null; then
        as_user secret-tool clear xdg:schema "$SECRET_SCHEMA" 2>/dev/null || true
    else
        for item in "${items[@]}"; do
            as_user gdbus call --session --dest org.freedesktop.secrets --object-path "$item" \
                --method org.freedesktop.Secret.Item.Delete >/dev/null 2>&1 || true
        done
    fi
    if ! command -v gdbus >/dev/null; then
        say "Cleared any stored proxy password from the Secret Service"
        return 0
    fi
    mapfile -t items < <(secret_items || true)
    if [[ ${#items[@]} -gt 0 ]]; then
        say "Could not remove the stored proxy password from the Secret Service (is the keyring locked?)"
        remaining+=("the stored proxy password in the Secret Service")
        failed=1
    else
        say "Removed the stored proxy password from the Secret Service"
    fi
}

if command -v gdbus >/dev/null || command -v secret-tool >/dev/null; then
    remove_stored_password
fi

# The installer's folders, children before their parents, once the
# desktop's caches that may sit in them have been brought up to date.
if [[ $failed -eq 0 ]]; then
    for ((index = ${#installation_folders[@]} - 1; index >= 0; index--)); do
        remove_if_empty_with as_user "${installation_folders[index]}"
    done
fi

finish
