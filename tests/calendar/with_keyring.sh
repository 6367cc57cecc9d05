#!/bin/sh
# Runs a test inside a D-Bus session of its own in which gnome-keyring-daemon holds an
# unlocked keyring (the Secret Service of a Linux desktop). Both daemons are stopped by
# process id; HOME and the runtime directory are temporary. Without the daemons the test
# runs as it is (and its store tests skip).
#   with_keyring.sh TEST_BINARY [ARGS]
set -eu
if ! command -v dbus-daemon >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
    echo "dbus-daemon or gnome-keyring-daemon missing: running without a Secret Service"
    exec "$@"
fi
home=$(mktemp -d)
bus_pid=""
keyring_pid=""
stop() {
    [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null || true
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
    rm -rf "$home"
}
trap stop EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data"
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
bus_pid=$(echo "$bus" | sed -n 2p)
export DBUS_SESSION_BUS_ADDRESS
printf 'keyring-password' | gnome-keyring-daemon --foreground --components=secrets --unlock >"$home/keyring.log" 2>&1 &
keyring_pid=$!
i=0
while [ $i -lt 100 ]; do
    if dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
        break
    fi
    i=$((i + 1))
    sleep 0.1
done
"$@"
