#!/usr/bin/env bash
# Installs what is missing, builds, installs the suite under /opt/apps/com.velmora.tavlio/files
# and starts it the way a user does: through tavlio-launcher, as the desktop's user.
#
# With --demo it installs the suite inside namespaces of its own instead (nothing outside them
# changes) and runs it there against the simulated phone, which casts a clip to the mirror window
# on the user's display (on Xvfb when there is none, keeping screenshots).
set -euo pipefail
cd "$(dirname "$0")/.."

APP_DIR=/opt/apps/com.velmora.tavlio
ROOT="$APP_DIR/files"
LAUNCHER="$ROOT/tavlio/bin/tavlio-launcher"
# Written by the install when it made /opt/apps, so that the uninstall removes only its own.
OPT_APPS_MARK="$APP_DIR/made-opt-apps"

usage() {
    cat <<EOF
usage: bash scripts/run.sh [--demo | --help]
  (no argument)  as root (sudo from the desktop session): installs the packages, builds, installs
                 the suite under $ROOT and starts it as the desktop's user
  --demo         builds, then runs the suite inside namespaces of its own against the simulated
                 phone; nothing outside them changes
  --help         shows this
EOF
}

demo=0
if (($# > 1)); then
    usage >&2
    exit 2
fi
case "${1:-}" in
    "") ;;
    --demo) demo=1 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
esac

if ((demo)); then
    bash scripts/install-deps.sh
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNEVRA_BUILD_TESTS=OFF >/dev/null
    cmake --build build -j "$(nproc)"
    exec /usr/bin/python3 tests/system/wholesystem.py --build build --demo
fi

if [[ $EUID -ne 0 ]]; then
    echo "run this as root from your desktop session (sudo bash scripts/run.sh): it installs packages" \
        "and writes below /opt, /etc and /usr/share" >&2
    exit 1
fi

# Who uses the suite: the desktop user who called sudo, or root itself.
user=root
if [[ -n "${SUDO_USER:-}" && "$SUDO_USER" != root ]]; then
    user=$SUDO_USER
fi
home=$(getent passwd "$user" | cut -d: -f6)
uid=$(id -u "$user")

bash scripts/install-deps.sh

# Nothing is built or installed where the suite could not start: its daemon serves on the system
# bus, and the assistant is a window on the user's X display.
not_now() {
    echo "nothing was built or installed; run this again once that is done" >&2
    exit 1
}
bash scripts/check-system-bus.sh || not_now
as_user() {
    local env=(HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/local/bin:/usr/bin:/bin
               DISPLAY="${DISPLAY:-}" LANG="${LANG:-C.UTF-8}")
    [[ -n "${XAUTHORITY:-}" ]] && env+=(XAUTHORITY="$XAUTHORITY")
    if [[ -d /run/user/$uid ]]; then
        env+=(XDG_RUNTIME_DIR="/run/user/$uid")
        [[ -S /run/user/$uid/bus ]] && env+=(DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus")
    fi
    if [[ $user == root ]]; then
        env -i "${env[@]}" "$@"
    else
        (cd / && runuser -u "$user" -- env -i "${env[@]}" "$@")
    fi
}
if [[ -z "${DISPLAY:-}" ]]; then
    echo "no X display (DISPLAY is not set): the assistant is a window on the desktop; run this from a" \
        "terminal of your desktop session (sudo keeps DISPLAY and XAUTHORITY)" >&2
    not_now
fi
if ! as_user xdpyinfo >/dev/null 2>&1; then
    echo "the X display $DISPLAY does not let $user in: run this from a terminal of $user's desktop" \
        "session (with sudo, which keeps DISPLAY and XAUTHORITY)" >&2
    not_now
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNEVRA_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
made_opt_apps=0
[[ -d /opt/apps ]] || made_opt_apps=1
install_status=0
cmake --install build >/dev/null || install_status=$?
if ((made_opt_apps)) && [[ -d $APP_DIR ]]; then
    : >"$OPT_APPS_MARK"
fi
((install_status == 0)) || exit "$install_status"

if [[ ! -x "$LAUNCHER" || ! -x "$ROOT/tavlio/bin/Tavlio" ]]; then
    echo "the assistant program is not built yet, so nothing is started; installed so far:"
    find "$ROOT" -type f 2>/dev/null | sort | sed 's/^/  /'
    exit 1
fi
echo "the suite is installed in $ROOT; starting it as $user on $DISPLAY. Later, start it as $user" \
    "from the application menu (Tavlio) or with: $LAUNCHER"
status=0
as_user "$LAUNCHER" || status=$?
if ((status != 0)); then
    echo "the suite is installed, but the assistant ended with status $status (its reason is above);" \
        "once that is mended, start it as $user with: $LAUNCHER" >&2
fi
exit "$status"
