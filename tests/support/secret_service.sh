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
    # Unlocking with a password on stdin creates the login keyring, the default.
    dbus-run-session -- sh -c \
      'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$@"' sh "$@" \
      2> >(grep -v -e 'Failed to set fd limit' -e 'Activating service' -e 'Successfully activated' \
                   -e discover_other_daemon >&2)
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
    dbus-run-session --config-file="$tmp/bus.conf" -- "$@" \
      2> >(grep -v -e 'Failed to set fd limit' >&2)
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
