#!/usr/bin/env bash
# Checks that a system D-Bus runs, which the suite's daemon serves on. Without one it says what
# to do and exits 1. The bus is looked for where the daemon looks: $DBUS_SYSTEM_BUS_ADDRESS, or
# the standard socket.
set -uo pipefail

address=${DBUS_SYSTEM_BUS_ADDRESS:-unix:path=/run/dbus/system_bus_socket}
if dbus-send --system --print-reply --reply-timeout=5000 --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    exit 0
fi
{
    echo "no system D-Bus answers at $address: the suite's daemon (tavliod) needs one;" \
        "casting cannot start without it."
    if command -v systemctl >/dev/null && [[ -d /run/systemd/system ]]; then
        echo "start it as root with:  systemctl start dbus"
    else
        echo "start it as root with:  service dbus start   (or: mkdir -p /run/dbus && dbus-daemon --system)"
    fi
} >&2
exit 1
