#!/usr/bin/env bash
# Removes everything that the install (bash scripts/run.sh) and the running suite wrote outside
# the users' home folders, and nothing else. Run as root, with the suite stopped:
#   /opt/apps/com.velmora.tavlio/                      programs, libraries, install configuration
#   /etc/dbus-1/system.d/com.velmora.tavlio.conf       the daemon's system-bus policy
#   /etc/NetworkManager/conf.d/tavlio-unmanaged.conf   written by the network script while casting
#   /run/tavlio/                                       the hotspot's run-time files
# Each user's own data stays: ~/Tavlio/ (settings, logs, trusted phones) and the received files.
set -euo pipefail

APP_DIR=/opt/apps/com.velmora.tavlio
BUS_POLICY=/etc/dbus-1/system.d/com.velmora.tavlio.conf
NM_CONF=/etc/NetworkManager/conf.d/tavlio-unmanaged.conf
RUN_DIR=/run/tavlio

if [[ $EUID -ne 0 ]]; then
    echo "run this as root: it removes files below /opt, /etc and /run" >&2
    exit 1
fi
# A running suite holds the hotspot and its firewall rules, which only its own stop removes.
for program in Tavlio PivoraCore tavliod; do
    if pgrep -x "$program" >/dev/null; then
        echo "$program is running: close the assistant (Tavlio) first, then run this again" >&2
        exit 1
    fi
done

removed=()
for path in "$APP_DIR" "$BUS_POLICY" "$NM_CONF" "$RUN_DIR"; do
    if [[ -e $path || -L $path ]]; then
        rm -rf -- "$path"
        removed+=("$path")
    fi
done
# /opt/apps is the install's too when nothing else lives there.
rmdir /opt/apps 2>/dev/null && removed+=(/opt/apps)
if [[ " ${removed[*]} " == *" $NM_CONF "* ]] && command -v nmcli >/dev/null; then
    nmcli general reload conf >/dev/null 2>&1 || true
fi

if ((${#removed[@]} == 0)); then
    echo "nothing of the suite is installed"
else
    printf 'removed %s\n' "${removed[@]}"
fi
