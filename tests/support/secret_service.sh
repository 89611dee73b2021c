#!/usr/bin/env bash
# Runs a command with a Secret Service of its own, or deliberately without one.
#   secret_service.sh keyring CMD...   a fresh session bus and an unlocked GNOME Keyring
#   secret_service.sh bus-only CMD...  a session bus on which no Secret Service can start
#   secret_service.sh no-bus CMD...    no session bus at all
# Home and data directories are temporary, so nothing touches the user's keyring.
set -euo pipefail
mode=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/data" "$tmp/cache" "$tmp/config" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" \
       XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run"
unset DISPLAY WAYLAND_DISPLAY

case "$mode" in
  keyring)
    # The daemon runs in the foreground so that it can be stopped afterwards;
    # unlocking with a password on stdin creates the login keyring, the
    # default collection. The command starts once the daemon owns its name.
    dbus-run-session -- sh -c '
      printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
      daemon=$!
      for _ in $(seq 500); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
          grep -q "boolean true" && break
        sleep 0.02
      done
      status=0
      "$@" || status=$?
      kill "$daemon" 2>/dev/null
      wait "$daemon" 2>/dev/null
      exit "$status"' sh "$@"
    ;;
  bus-only)
    # A session bus that can activate nothing.
    cat > "$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp/run</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-run-session --config-file="$tmp/bus.conf" -- "$@"
    ;;
  no-bus)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/run/no-such-bus"
    "$@"
    ;;
  *)
    echo "unknown mode: $mode" >&2
    exit 2
    ;;
esac
