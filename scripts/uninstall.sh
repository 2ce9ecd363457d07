#!/usr/bin/env bash
# Removes everything that the install (bash scripts/run.sh) and the running suite wrote outside
# the users' home folders, and nothing else. Run as root, with the suite stopped:
#   /opt/apps/com.velmora.tavlio/                      programs, libraries, install configuration
#   /opt/apps/                                         only when the install made it
#   /usr/share/applications/com.velmora.tavlio.desktop the application menu's entry
#   /usr/share/icons/hicolor/64x64/apps/com.velmora.tavlio.png  the entry's icon
#   /etc/dbus-1/system.d/com.velmora.tavlio.conf       the daemon's system-bus policy
#   /etc/NetworkManager/conf.d/tavlio-unmanaged.conf   NetworkManager's rule for the hotspot's interface
#   /usr/lib/tmpfiles.d/com.velmora.tavlio.conf        makes the run folder at every boot
#   /run/tavlio/                                       the run folder: the hotspot's run-time files
# Each user's own data stays: ~/Tavlio/ (settings, logs, trusted phones) and the received files.
set -euo pipefail

APP_DIR=/opt/apps/com.velmora.tavlio
OPT_APPS_MARK="$APP_DIR/made-opt-apps"
DESKTOP_ENTRY=/usr/share/applications/com.velmora.tavlio.desktop
ICON=/usr/share/icons/hicolor/64x64/apps/com.velmora.tavlio.png
BUS_POLICY=/etc/dbus-1/system.d/com.velmora.tavlio.conf
NM_CONF=/etc/NetworkManager/conf.d/tavlio-unmanaged.conf
TMPFILES=/usr/lib/tmpfiles.d/com.velmora.tavlio.conf
RUN_DIR=/run/tavlio

if [[ $EUID -ne 0 ]]; then
    echo "run this as root: it removes files below /opt, /usr/share, /etc and /run" >&2
    exit 1
fi
# A running suite holds the hotspot and its firewall rules, which only its own stop removes; any
# user's process whose program is one of the installed files uses what this would remove. A
# program is known by its file (device and inode), so that a process in another mount namespace
# that runs a file of the same path elsewhere is not taken for one.
if [[ -d $APP_DIR ]]; then
    declare -A installed=()
    while read -r id; do
        installed[$id]=1
    done < <(find "$APP_DIR" -type f -printf '%D:%i\n')
    running=()
    while read -r id exe; do
        [[ -n ${installed[$id]:-} ]] || continue
        proc=${exe%/exe}
        owner=$(stat -c '%U' "$proc" 2>/dev/null) || continue
        running+=("  pid ${proc#/proc/} $(cat "$proc/comm" 2>/dev/null) (user $owner)")
    done < <(stat -L -c '%d:%i %n' /proc/[0-9]*/exe 2>/dev/null)
    if ((${#running[@]} > 0)); then
        {
            echo "the suite is running: its users close the assistant (Tavlio, confirm \"退出\"), then run this again:"
            printf '%s\n' "${running[@]}"
        } >&2
        exit 1
    fi
fi

# /opt/apps is the install's too when the install made it.
remove_opt_apps=0
[[ -e $OPT_APPS_MARK ]] && remove_opt_apps=1
removed=()
for path in "$APP_DIR" "$DESKTOP_ENTRY" "$ICON" "$BUS_POLICY" "$NM_CONF" "$TMPFILES" "$RUN_DIR"; do
    if [[ -e $path || -L $path ]]; then
        rm -rf -- "$path"
        removed+=("$path")
    fi
done
if ((remove_opt_apps)); then
    if rmdir /opt/apps 2>/dev/null; then
        removed+=(/opt/apps)
    else
        echo "/opt/apps stays: it holds more than the suite" >&2
    fi
fi
if [[ " ${removed[*]} " == *" $NM_CONF "* ]] && command -v nmcli >/dev/null; then
    nmcli general reload conf >/dev/null 2>&1 || true
fi

if ((${#removed[@]} == 0)); then
    echo "nothing of the suite is installed"
else
    printf 'removed %s\n' "${removed[@]}"
fi
