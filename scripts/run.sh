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
  --demo         as root too: builds, then runs the suite inside namespaces of its own against the
                 simulated phone; nothing outside them changes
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

if [[ $EUID -ne 0 ]]; then
    if ((demo)); then
        echo "run this as root (sudo bash scripts/run.sh --demo): the demonstration installs and runs the suite" \
            "inside namespaces of its own, which only root may make so" >&2
    else
        echo "run this as root from your desktop session (sudo bash scripts/run.sh): it installs packages" \
            "and writes below /opt, /etc and /usr/share" >&2
    fi
    exit 1
fi

if ((demo)); then
    # One demonstration at a time from a checkout: a second one would build into the same build/
    # and collide there. The lock is taken on the checkout folder itself, so no file is made, and
    # it goes with the demonstration however that ends.
    exec {lock}<.
    if ! flock -n "$lock"; then
        echo "a demonstration from this checkout runs already: end it (Enter in its terminal) and start" \
            "this one again" >&2
        exit 1
    fi
fi

# Who uses the suite: the desktop user who called sudo, or root itself.
user=root
if [[ -n "${SUDO_USER:-}" && "$SUDO_USER" != root ]]; then
    user=$SUDO_USER
fi
home=$(getent passwd "$user" | cut -d: -f6)
uid=$(id -u "$user")
# sudo keeps XAUTHORITY where the session sets it; otherwise the user's cookie is in the user's
# home, not in root's.
if [[ -n "${DISPLAY:-}" && -z "${XAUTHORITY:-}" && -f "$home/.Xauthority" ]]; then
    export XAUTHORITY="$home/.Xauthority"
fi

# Who builds: whoever owns the checkout, so that its build tree stays theirs and later commands
# there work without root. Only the install runs as root.
builder=$(getent passwd "$(stat -c %u .)" | cut -d: -f1)
builder=${builder:-root}
builder_home=$(getent passwd "$builder" | cut -d: -f6)
as_builder() {
    if [[ $builder == root ]]; then
        "$@"
    else
        runuser -u "$builder" -- env HOME="$builder_home" "$@"
    fi
}
build() {
    # A build tree that an earlier run made as root goes back to the checkout's owner.
    if [[ -e build && $(stat -c %U build) != "$builder" ]]; then
        echo "build/ belonged to $(stat -c %U build) (made by an earlier run as root): it goes back to $builder"
        chown -hR "$builder:$(id -gn "$builder")" build
    fi
    as_builder cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNEVRA_BUILD_TESTS=OFF \
        -DNEVRA_BUILD_BENCH=OFF >/dev/null
    as_builder cmake --build build -j "$(nproc)"
}

# Whether the X display lets a user in (as_user) or root (without): 0 it does; 1 it refuses;
# 2 nothing answers there. Xlib names a refusal in words of its own before its last line.
check_display() {
    local said
    if said=$("$@" xdpyinfo 2>&1 >/dev/null); then
        return 0
    fi
    if [[ $said == *"Authorization required"* || $said == *"No protocol specified"* ||
          $said == *"Invalid MIT-MAGIC-COOKIE-1"* ]]; then
        return 1
    fi
    return 2
}

bash scripts/install-deps.sh

if ((demo)); then
    # The demonstration's windows come from root (inside its namespaces), with the user's cookie.
    if [[ -n "${DISPLAY:-}" ]]; then
        display_status=0
        check_display || display_status=$?
        if ((display_status == 1)); then
            echo "the X display $DISPLAY does not let the demonstration in (it runs as root with the cookie" \
                "${XAUTHORITY:-of ~/.Xauthority}): run this from a terminal of your desktop session with sudo," \
                "which keeps DISPLAY and XAUTHORITY, or let root in first with: xhost +si:localuser:root" >&2
            exit 1
        elif ((display_status == 2)); then
            echo "no X display answers at $DISPLAY: run this from a terminal of your desktop session, or" \
                "without DISPLAY for a display of the demonstration's own (Xvfb)" >&2
            exit 1
        fi
    fi
    build
    # Python run as root writes no bytecode into the checkout (nor do the programs it starts, the
    # simulated phone among them): the user could not remove it.
    export PYTHONDONTWRITEBYTECODE=1
    exec /usr/bin/python3 -B tests/system/wholesystem.py --build build --demo
fi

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
display_status=0
check_display as_user || display_status=$?
if ((display_status == 1)); then
    echo "the X display $DISPLAY does not let $user in: run this from a terminal of $user's desktop" \
        "session (with sudo, which keeps DISPLAY and XAUTHORITY)" >&2
    not_now
elif ((display_status == 2)); then
    echo "no X display answers at $DISPLAY: run this from a terminal of your desktop session, where" \
        "DISPLAY names it" >&2
    not_now
fi

build
made_opt_apps=0
[[ -d /opt/apps ]] || made_opt_apps=1
install_status=0
cmake --install build >/dev/null || install_status=$?
# The install notes what it wrote in the build tree, which stays the builder's.
[[ -e build/install_manifest.txt ]] && chown "$builder:$(id -gn "$builder")" build/install_manifest.txt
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
