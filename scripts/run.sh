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

# Kills every process of the session (each on its own: ninja puts each of its jobs in a process
# group of its own) until none is left; one that has ended but is not reaped yet no longer counts.
end_session() {
    local pids
    while pids=$(ps -e -o pid=,sid=,stat= | awk -v sid="$1" '$2 == sid && $3 !~ /^Z/ { print $1 }') &&
          [[ -n $pids ]]; do
        # shellcheck disable=SC2086
        kill -KILL $pids 2>/dev/null || true
        sleep 0.1
    done
}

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
    # What outlives this run however it ends (a closed terminal, SIGTERM, kill -9 of the run or of
    # the sudo that started it): it keeps the checkout's lock until nothing of the run is left. The
    # run tells it, one line each, of every session it starts ("session PID", "ended PID") and of
    # its folder in build/ ("folder PATH"), and says "done" once all of that has ended as it
    # should. Should its end of the pipe close without that word, the holder kills what is left
    # (the build, the namespaces with everything in them) and removes the folder, which holds
    # root's files. It runs in a session of its own: a killed sudo ends the run's process group
    # (its monitor does, with a terminal). Its watcher ends the run once sudo has gone (without a
    # terminal nothing else would), which closes the pipe. The lines are read without a time-out:
    # on a busy machine a read now and then times out between a line's first bytes and the rest,
    # and the line cut so would be lost, and with it a session or the folder. Signals are ignored
    # from the start, before setsid as well.
    exec {holder}> >(trap '' HUP INT TERM QUIT; exec setsid /bin/bash -c "$(declare -f end_session)"'
        run=$1 parent=$2 lock=$3
        fields() {  # fields PID: those of /proc/PID/stat from the state on, none once it has gone
            local stat
            stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
            echo "${stat##*) }"
        }
        # The run and when it started (clock ticks since boot): a pid that has come round is not it.
        run_started=$(set -- $(fields "$run"); echo "${20:-}")
        (
            # The lock stays with the holder alone, and goes once the holder has ended.
            exec {lock}<&-
            [[ -n $run_started ]] || exit 0
            # Once sudo has gone, the run has another parent; once the run has gone, its pipe has closed.
            while set -- $(fields "$run") && [[ ${20:-} == "$run_started" ]]; do
                [[ $2 == "$parent" ]] || { kill -KILL "$run" 2>/dev/null; exit 0; }
                sleep 0.2
            done
        ) &
        watcher=$!
        # Quietly: bash would name the job it killed on the terminal.
        stop_watcher() {
            { kill -KILL "$watcher"; wait "$watcher"; } 2>/dev/null
        }
        sessions=() folders=()
        while IFS= read -r line; do
            case $line in
                "session "*) sessions+=("${line#session }") ;;
                "ended "*) for i in "${!sessions[@]}"; do
                               [[ ${sessions[i]} == "${line#ended }" ]] && unset "sessions[i]"
                           done ;;
                "folder "*) folders+=("${line#folder }") ;;
                done) stop_watcher; exit 0 ;;
            esac
        done
        stop_watcher
        for session in "${sessions[@]}"; do
            end_session "$session"
        done
        rm -rf -- "${folders[@]}"
    ' holder "$$" "$PPID" "$lock")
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
as_builder_argv=()
[[ $builder == root ]] || as_builder_argv=(runuser -u "$builder" -- env HOME="$builder_home")
as_builder() {
    "${as_builder_argv[@]}" "$@"
}
# The demonstration's build steps run as the builder in a session of their own, out of the
# terminal's reach: its Ctrl-C would have ninja and cmake say their own words ("build stopped:
# interrupted by user.", "Interrupt") where the demonstration says one line. The step tells the
# holder of its session before it starts, so that it goes with the run however the run ends.
build_session=
apart() {
    setsid /bin/bash -c 'echo "session $$" >&"$1"; fd=$1; shift; exec {fd}>&-; exec "$@"' apart "$holder" \
        "${as_builder_argv[@]}" "$@" &
    build_session=$!
    local status=0
    wait "$build_session" || status=$?
    # What the step left behind in its session goes too (ninja's jobs, where the user killed ninja).
    end_session "$build_session"
    echo "ended $build_session" >&"$holder"
    build_session=
    return "$status"
}
build() {
    # A build tree that an earlier run made as root goes back to the checkout's owner.
    if [[ -e build && $(stat -c %U build) != "$builder" ]]; then
        echo "build/ belonged to $(stat -c %U build) (made by an earlier run as root): it goes back to $builder"
        chown -hR "$builder:$(id -gn "$builder")" build
    fi
    local step=as_builder
    ((demo)) && step=apart
    $step cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNEVRA_BUILD_TESTS=OFF \
        -DNEVRA_BUILD_BENCH=OFF >/dev/null
    $step cmake --build build -j "$(nproc)"
}
if ((demo)); then
    # Ctrl-C before the cast is up ends the demonstration in one line, the build included.
    interrupted() {
        # On a terminal, ninja's status line has no end of line while it builds: this line starts
        # on one of its own.
        [[ -n $build_session && -t 1 ]] && echo
        # Quietly: bash would name the step it killed.
        [[ -z $build_session ]] || { end_session "$build_session"; wait "$build_session"; } 2>/dev/null || true
        echo "the demonstration ends: Ctrl-C before the cast was up"
        exit 130
    }
    trap interrupted INT
fi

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

if ((demo)); then
    # Whatever the install starts (a service of a package) keeps no end of the holder's pipe.
    bash scripts/install-deps.sh {holder}>&-
else
    bash scripts/install-deps.sh
fi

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
    # Until the run below takes Ctrl-C itself, it goes unheard rather than as Python's traceback.
    trap '' INT
    exec /usr/bin/python3 -B tests/system/wholesystem.py --build build --demo --holder-fd "$holder"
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
