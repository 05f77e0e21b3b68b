#!/bin/bash
# Runs a command against a private, unlocked Secret Service. Call it inside
# dbus-run-session: the keyring daemon registers on that session bus and ends
# with it. Its keyrings live in a throwaway home, never in the user's.
set -euo pipefail

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home
export XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"

# The daemon reads the new login keyring's password from its standard input.
eval "$(printf test | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL

# The daemon goes to the background before it owns its bus name, and answers
# before it has made and unlocked the login keyring; a store that arrives
# earlier asks for a prompt that cannot be shown.
serviceOwned() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null |
        grep -q true
}
defaultCollectionUnlocked() {
    serviceOwned || return 1
    gdbus call --session --dest org.freedesktop.secrets \
        --object-path /org/freedesktop/secrets/aliases/default \
        --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked \
        2>/dev/null | grep -q false
}
for _ in $(seq 100); do
    defaultCollectionUnlocked && break
    sleep 0.1
done
if ! defaultCollectionUnlocked; then
    echo "with-secret-service.sh: the keyring did not unlock" >&2
    exit 1
fi
export RUVO_TEST_SECRET_SERVICE=1
"$@"
