#!/usr/bin/env bash
# The first command (scripts/run.sh) and the uninstall (scripts/uninstall.sh) as a user meets them:
#  - run.sh refuses an unknown argument, and says what to do where no system bus runs, no
#    display is set, none answers or it refuses the user, each before it builds or installs
#    anything; the demonstration says so first where it needs root or the display refuses it;
#  - started with sudo from a desktop session whose X cookie is a 0600 file of the user, it builds
#    as the checkout's owner (taking back a build tree an earlier run made as root), installs as
#    root, and starts the suite as that user on that display; it says that the suite is installed
#    when the start fails;
#  - the uninstall waits only for processes whose program is an installed file (of any user), and
#    names them; it removes /opt/apps only where the install made it.
# Runs as root in a mount namespace of its own, under the private system bus of
# tests/support/with-system-bus.sh: /opt and /run get a fresh tmpfs, /usr and /etc an overlay,
# and cmake is a stand-in that "installs" a launcher reporting who started it.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
if [[ $EUID -ne 0 ]] || ! unshare -m true 2>/dev/null; then
    echo "needs root and mount namespaces"
    exit 77
fi
if [[ -z ${SCRIPTS_TEST_INSIDE:-} ]]; then
    exec env SCRIPTS_TEST_INSIDE=1 unshare -m --propagation private bash "$0" "$@"
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

APP_DIR=/opt/apps/com.velmora.tavlio
ROOT=$APP_DIR/files
LAUNCHER=$ROOT/tavlio/bin/tavlio-launcher
DESKTOP_ENTRY=/usr/share/applications/com.velmora.tavlio.desktop
ICON=/usr/share/icons/hicolor/64x64/apps/com.velmora.tavlio.png
BUS_POLICY=/etc/dbus-1/system.d/com.velmora.tavlio.conf
TMPFILES=/usr/lib/tmpfiles.d/com.velmora.tavlio.conf

scratch=$(mktemp -d)
mount -t tmpfs -o mode=0755 none "$scratch"
children=()
cleanup() {
    local pid
    # SIGKILL: unshare ignores SIGTERM while it waits, and a namespace's first process has no handler.
    for pid in "${children[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    wait 2>/dev/null
    [[ -n ${number:-} ]] && /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import wholesystem
wholesystem.release_display(int(sys.argv[2]))' "$top/tests/system" "$number"
    umount -l "$scratch" 2>/dev/null
    rmdir "$scratch"
}
trap cleanup EXIT
mount -t tmpfs -o mode=0755 none /opt
mount -t tmpfs -o mode=0755 none /run
for tree in usr etc; do
    mkdir -p "$scratch/$tree-upper" "$scratch/$tree-work"
    mount -t overlay overlay -o "lowerdir=/$tree,upperdir=$scratch/$tree-upper,workdir=$scratch/$tree-work" "/$tree"
done

# The stand-in cmake: it notes each call, and its install lays out a launcher that reports the
# user, display and home folder it runs with (and whether it can open that display), then ends
# with the status in $scratch/launcher-status.
mkdir -p "$scratch/bin" "$scratch/out"
chmod 0777 "$scratch/out"
cat >"$scratch/launcher" <<EOF
#!/bin/bash
xdpyinfo >/dev/null 2>&1 && opened=yes || opened=no
echo "user=\$(id -un) display=\$DISPLAY home=\$HOME opened=\$opened" >"$scratch/out/launched"
exit "\$(cat "$scratch/launcher-status" 2>/dev/null || echo 0)"
EOF
cat >"$scratch/bin/cmake" <<EOF
#!/bin/bash
# Root's calls and the user's go to one list, which either may start.
umask 000
echo "\$(id -un) cmake \$*" >>"$scratch/out/cmake-calls"
# While the flag is there, a build lasts, as a long one does, with a job of its own beside it (as
# ninja's compilers are).
if [[ \$1 == --build && -e "$scratch/slow-build" ]]; then
    # Its status line, which ends in no end of line while it builds.
    printf '[1/2] Building CXX object a.o'
    (while [[ -e "$scratch/slow-build" ]]; do sleep 0.1; done) &
    echo "\$\$ \$!" >"$scratch/out/building"
    while [[ -e "$scratch/slow-build" ]]; do sleep 0.1; done
fi
if [[ \$1 == --install ]]; then
    mkdir -p "$ROOT/tavlio/bin"
    install -m 0755 "$scratch/launcher" "$LAUNCHER"
    install -m 0755 /bin/true "$ROOT/tavlio/bin/Tavlio"
fi
EOF
chmod 0755 "$scratch/bin/cmake"

# A display of the test's own, on a number that no other test and no running server holds: the
# server inherits the reservation and holds it while it runs. It lets in only clients with its
# cookie, which the user keeps in a 0600 file of their own, as a desktop session does.
coproc XVFB {
    exec /usr/bin/python3 -c '
import os, subprocess, sys
sys.path.insert(0, sys.argv[1])
import wholesystem
number, lock = wholesystem.reserve_display()
os.set_inheritable(lock, True)
subprocess.run(["xauth", "-q", "-f", sys.argv[2], "add", ":%d" % number, ".", os.urandom(16).hex()], check=True)
os.execvp("Xvfb", ["Xvfb", ":%d" % number, "-auth", sys.argv[2], "-displayfd", "1", "-noreset", "-nolisten",
                   "tcp", "-screen", "0", "320x240x24"])' "$top/tests/system" "$scratch/cookie" 2>/dev/null
}
children+=("$XVFB_PID")
number=""
read -r -t 60 -u "${XVFB[0]}" number
[[ -n $number ]] || { echo "Xvfb did not start"; exit 1; }
display=":$number"
chown nobody "$scratch/cookie"
chmod 0600 "$scratch/cookie"
# Another cookie, which the display does not know.
xauth -q -f "$scratch/wrong-cookie" add "$display" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
chown nobody "$scratch/wrong-cookie"
# The user's checkout, where the user builds.
checkout=$scratch/checkout
mkdir "$checkout"
cp -r "$top/scripts" "$checkout/"
chown -R nobody:nogroup "$checkout"

# run_sh ARGS...: runs run.sh as sudo from the test's desktop session leaves it; $out, $status.
run_sh() {
    rm -f "$scratch/out/cmake-calls" "$scratch/out/launched"
    out=$(env PATH="$scratch/bin:$PATH" DISPLAY="$display" XAUTHORITY="$scratch/cookie" SUDO_USER=nobody "$@" 2>&1)
    status=$?
}
calls() { cat "$scratch/out/cmake-calls" 2>/dev/null; }
launched() { cat "$scratch/out/launched" 2>/dev/null; }

# Unknown arguments: the usage, and nothing else happens.
for args in "--print-runtime" "--demo --print-runtime" "demo"; do
    # shellcheck disable=SC2086
    run_sh bash "$top/scripts/run.sh" $args
    [[ $status -eq 2 && $out == *"usage: bash scripts/run.sh"* ]] ||
        fail "run.sh $args: status $status, without the usage: $out"
    [[ -z $(calls) && -z $(ls -A /opt) ]] || fail "run.sh $args did something: $(calls) $(ls -A /opt)"
done

# What the suite needs to start is checked before anything is built.
run_sh env DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/socket bash "$top/scripts/run.sh"
[[ $status -eq 1 && $out == *"no system D-Bus answers"* && $out == *"start it as root with:"* &&
    $out == *"nothing was built or installed"* ]] || fail "run.sh without a system bus: status $status: $out"
[[ -z $(calls) ]] || fail "run.sh without a system bus built or installed: $(calls)"
run_sh env -u DISPLAY bash "$top/scripts/run.sh"
[[ $status -eq 1 && $out == *"DISPLAY is not set"* && $out == *"nothing was built or installed"* ]] ||
    fail "run.sh without a display: status $status: $out"
[[ -z $(calls) ]] || fail "run.sh without a display built or installed: $(calls)"
# A display that does not exist is told from one that refuses the user; the demonstration, whose
# windows come from root with the user's cookie, checks the display before it builds as well.
missing_display=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import wholesystem
print(wholesystem.FIRST_TEST_DISPLAY + 999)' "$top/tests/system")
for args in "" "--demo"; do
    run_sh env DISPLAY=":$missing_display" bash "$top/scripts/run.sh" $args
    [[ $status -eq 1 && $out == *"no X display answers at :$missing_display"* && $out != *"let"*" in"* ]] ||
        fail "run.sh $args on a display that does not exist: status $status: $out"
    run_sh env XAUTHORITY="$scratch/wrong-cookie" bash "$top/scripts/run.sh" $args
    [[ $status -eq 1 && $out == *"the X display $display does not let "*" in"* && $out != *"no X display"* ]] ||
        fail "run.sh $args on a display that refuses: status $status: $out"
    [[ -z $(calls) ]] || fail "run.sh $args built before the display was checked: $(calls)"
done
# The demonstration says first that it needs root.
run_sh setpriv --reuid=nobody --regid=nogroup --clear-groups bash "$checkout/scripts/run.sh" --demo
[[ $status -eq 1 && $out == *"run this as root (sudo bash scripts/run.sh --demo)"* && -z $(calls) ]] ||
    fail "run.sh --demo without root: status $status, cmake called as: $(calls): $out"

# Started with sudo from the desktop session: built by the checkout's owner (who gets back the
# build tree that an earlier run made as root), installed as root, and started as that user on
# that display, with that user's home folder.
mkdir "$checkout/build"
touch "$checkout/build/CMakeCache.txt"
run_sh bash "$checkout/scripts/run.sh"
configure="cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNEVRA_BUILD_TESTS=OFF -DNEVRA_BUILD_BENCH=OFF"
expected_calls="nobody $configure
nobody cmake --build build -j $(nproc)
root cmake --install build"
[[ $status -eq 0 && $(calls) == "$expected_calls" ]] || fail "run.sh: status $status, cmake called as: $(calls): $out"
[[ $(stat -c %U "$checkout/build" "$checkout/build/CMakeCache.txt" | sort -u) == nobody ]] ||
    fail "the build tree does not go back to the checkout's owner: $(ls -la "$checkout/build")"
[[ $(launched) == "user=nobody display=$display home=$(getent passwd nobody | cut -d: -f6) opened=yes" ]] ||
    fail "the suite started as: $(launched)"
[[ $out == *"installed in $ROOT"* && $out == *"application menu"* && $out == *"$LAUNCHER"* ]] ||
    fail "run.sh does not say how to start the suite later: $out"
[[ -e $APP_DIR/made-opt-apps ]] || fail "the install made /opt/apps and did not note it"
# Root's own session, without sudo, in root's checkout: root builds and uses it.
run_sh env -u SUDO_USER bash "$top/scripts/run.sh"
[[ $status -eq 0 && $(launched) == "user=root display=$display home=/root opened=yes" &&
    $(calls) == "root $configure"* ]] || fail "run.sh without sudo: status $status, started as: $(launched): $(calls)"
# An install whose start fails says that it is installed, and what to run.
echo 3 >"$scratch/launcher-status"
run_sh bash "$top/scripts/run.sh"
rm "$scratch/launcher-status"
[[ $status -eq 3 && $out == *"the suite is installed"* && $out == *"start it as nobody with: $LAUNCHER"* ]] ||
    fail "run.sh whose start fails: status $status: $out"

# The uninstall, with everything the install writes in place.
mkdir -p "$(dirname "$DESKTOP_ENTRY")" "$(dirname "$ICON")" "$(dirname "$BUS_POLICY")" "$(dirname "$TMPFILES")" \
    /run/tavlio/private
touch "$DESKTOP_ENTRY" "$ICON" "$BUS_POLICY" "$TMPFILES" /etc/dbus-1/system.d/other.conf
# A user's process whose program is an installed file holds the uninstall back and is named.
install -m 0755 /bin/sleep "$ROOT/tavlio/bin/Tavlio"
setpriv --reuid=nobody --regid=nogroup --clear-groups "$ROOT/tavlio/bin/Tavlio" 600 &
user_pid=$!
children+=("$user_pid")
# Processes of the suite's names whose programs are not installed files: a build tree's program in
# a process namespace of its own, and one in a mount namespace with an install folder of its own.
mkdir -p "$scratch/build"
install -m 0755 /bin/sleep "$scratch/build/PivoraCore"
unshare -p -f --kill-child "$scratch/build/PivoraCore" 600 &
children+=($!)
# shellcheck disable=SC2016 # expanded by the inner shell
unshare -m --propagation private bash -c 'mount -t tmpfs none /opt && mkdir -p "$1" &&
    cp /bin/sleep "$1/tavliod" && exec "$1/tavliod" 600' own "$ROOT/pivora/bin" &
children+=($!)
for _ in $(seq 200); do
    [[ $(readlink "/proc/$user_pid/exe") == "$ROOT/tavlio/bin/Tavlio" ]] &&
        pgrep -f "^$scratch/build/PivoraCore 600" >/dev/null && pgrep -f "^$ROOT/pivora/bin/tavliod 600" >/dev/null &&
        break
    sleep 0.05
done
out=$(bash "$top/scripts/uninstall.sh" 2>&1)
status=$?
[[ $status -eq 1 && $out == *"pid $user_pid Tavlio (user nobody)"* ]] ||
    fail "the uninstall does not name the running suite: status $status: $out"
[[ $out != *PivoraCore* && $out != *tavliod* ]] || fail "the uninstall names processes of other programs: $out"
[[ -d $APP_DIR && -e $DESKTOP_ENTRY ]] || fail "the refused uninstall removed files"
kill "$user_pid"
wait "$user_pid" 2>/dev/null
out=$(bash "$top/scripts/uninstall.sh" 2>&1)
status=$?
[[ $status -eq 0 ]] || fail "the uninstall refuses beside processes of other programs: $out"
for path in "$APP_DIR" /opt/apps "$DESKTOP_ENTRY" "$ICON" "$BUS_POLICY" "$TMPFILES" /run/tavlio; do
    [[ ! -e $path ]] || fail "the uninstall left $path"
    [[ $out == *"removed $path"* ]] || fail "the uninstall does not say that it removed $path: $out"
done
[[ -e /etc/dbus-1/system.d/other.conf ]] || fail "the uninstall removed another bus policy"

# /opt/apps that was there before the install stays, empty or not.
mkdir -p /opt/apps
run_sh bash "$top/scripts/run.sh"
[[ ! -e $APP_DIR/made-opt-apps ]] || fail "the install claims an /opt/apps that it did not make"
out=$(bash "$top/scripts/uninstall.sh" 2>&1)
[[ -d /opt/apps && ! -e $APP_DIR ]] || fail "the uninstall removed /opt/apps that it had not made: $out"

# kill -9 of the sudo that runs the demonstration, during its build or its run, from a terminal
# (sudo's monitor then ends the run's process group) or without one (then nothing else ends the
# run), or of the build, which runs as the user: within seconds nothing of the run is left, the
# lock on the checkout is free and nothing of root's is in the checkout. The run is a stand-in of the whole-system script: it names a folder of
# root's in build/ and a session of its own, as the namespaces' first process is, and waits. Each
# line reaches the holder in two pieces half a second apart, as a busy machine may have its reader
# wake between them: the holder takes the line whole all the same.
mkdir -p "$checkout/tests/system"
cat >"$checkout/tests/system/wholesystem.py" <<EOF
import os, subprocess, sys, time
fd = int(sys.argv[sys.argv.index("--holder-fd") + 1])
def tell(line):
    os.write(fd, line[:4].encode())
    time.sleep(0.5)
    os.write(fd, (line[4:] + "\\n").encode())
folder = os.path.abspath("build/whole-system-standin")
os.makedirs(folder)
open(os.path.join(folder, "buses.log"), "w").close()
tell("folder %s" % folder)
session = subprocess.Popen(["sleep", "600"], start_new_session=True)
tell("session %d" % session.pid)
with open("$scratch/out/running", "w") as f:
    f.write("%d %d\\n" % (os.getpid(), session.pid))
time.sleep(600)
EOF
chown -R nobody:nogroup "$checkout/tests"
descendants() {  # descendants PID: the process's descendants, the deepest first
    local child
    for child in $(pgrep -P "$1"); do
        descendants "$child"
        echo "$child"
    done
}
checkout_free() {  # checkout_free: whether the lock on the checkout is free, or comes free within 10 s
    local i
    for ((i = 0; i < 100; i++)); do
        flock -n "$checkout" true && return 0
        sleep 0.1
    done
    flock -n "$checkout" true
}
running() {  # running PID: whether the process runs (one that has ended unreaped does not)
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [[ ${stat%% *} != Z ]]
}
# what is killed | moment | how sudo runs
kills=("sudo|build|without a terminal" "sudo|run|without a terminal" "sudo|build|from a terminal"
       "sudo|run|from a terminal" "the build|build|without a terminal" "the build|build|from a terminal")
for kill in "${kills[@]}"; do
    IFS='|' read -r whom moment how <<<"$kill"
    what="kill -9 of $whom during the demonstration's $moment, $how"
    rm -rf "$checkout/build" "$scratch/out/running" "$scratch/out/building"
    mkdir "$checkout/build"
    chown nobody:nogroup "$checkout/build"
    [[ $moment == build ]] && touch "$scratch/slow-build"
    demo=(sudo env PATH="$scratch/bin:$PATH" bash "$checkout/scripts/run.sh" --demo)
    if [[ $how == "from a terminal" ]]; then
        # The terminal's shell (whichever $SHELL names) gives way to sudo, so sudo is script's child.
        env -u DISPLAY script -qec "exec ${demo[*]}" /dev/null >"$scratch/demo.out" 2>&1 &
    else
        env -u DISPLAY "${demo[@]}" >"$scratch/demo.out" 2>&1 </dev/null &
    fi
    started=$!
    children+=("$started")
    mark=$scratch/out/running
    [[ $moment == build ]] && mark=$scratch/out/building
    for ((i = 0; i < 600; i++)); do
        [[ -s $mark ]] && break
        sleep 0.1
    done
    sudo=$started
    [[ $how == "from a terminal" ]] && sudo=$(pgrep -P "$started" -x sudo)
    run=()
    [[ -s $mark ]] && read -r -a run <"$mark"
    if ((${#run[@]} == 0)) || [[ -z $sudo ]]; then
        fail "$what: the demonstration did not get there: $(cat "$scratch/demo.out")"
        rm -f "$scratch/slow-build"
        # What did start ends, so that the next rows find the checkout free.
        for pid in $(descendants "$started") "$started"; do kill -KILL "$pid" 2>/dev/null; done
        wait "$started" 2>/dev/null
        checkout_free || true
        continue
    fi
    # What sudo runs (the run itself, or sudo's monitor above it) goes too.
    run+=($(pgrep -P "$sudo"))
    if [[ $whom == sudo ]]; then
        kill -KILL "$sudo"
    else
        kill -KILL "${run[0]}"
    fi
    # Within seconds: the holder lets the lock go once nothing of the run is left.
    checkout_free || fail "$what: the checkout's lock is still held 10 s on"
    left=()
    for pid in "${run[@]}"; do
        running "$pid" && left+=("$pid: $(tr '\0' ' ' </proc/"$pid"/cmdline)")
    done
    ((${#left[@]} == 0)) || fail "$what: left running: ${left[*]}"
    roots=$(find "$checkout" -uid 0)
    [[ -z $roots ]] || fail "$what: root's in the checkout: $roots"
    rm -f "$scratch/slow-build"
    for pid in "${run[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    wait "$started" 2>/dev/null
done

# Ctrl-C in the terminal during the build: the demonstration's one line stands on a line of its
# own, not after the build's status line.
rm -rf "$checkout/build" "$scratch/out/building"
mkdir "$checkout/build"
chown nobody:nogroup "$checkout/build"
touch "$scratch/slow-build"
# As a terminal's shell starts it: with Ctrl-C heard (a background job of this script ignores it).
env --default-signal=INT -u DISPLAY script -qec "exec sudo env PATH=$scratch/bin:$PATH bash $checkout/scripts/run.sh --demo" \
    /dev/null >"$scratch/demo.out" 2>&1 &
started=$!
children+=("$started")
for ((i = 0; i < 600; i++)); do
    [[ -s $scratch/out/building ]] && break
    sleep 0.1
done
# The terminal's Ctrl-C: SIGINT to its foreground process group, sudo's, from outside the group of
# sudo's parent (sudo takes a signal from there for one its command has had already).
sudo=$(pgrep -P "$started" -x sudo)
[[ -n $sudo ]] && setsid kill -INT -- "-$(ps -o pgid= -p "$sudo" | tr -d ' ')"
for ((i = 0; i < 600; i++)); do
    running "$started" || break
    sleep 0.1
done
rm -f "$scratch/slow-build"
# A run that goes on regardless ends here (the run below sudo's monitor), with the holder's help.
if running "$started"; then
    for monitor in $(pgrep -P "$sudo"); do
        for pid in $(pgrep -P "$monitor"); do kill -KILL "$pid"; done
    done
fi
wait "$started"
status=$?
# sudo relays the terminal's input: the end of script's own (it has none here) comes out first as
# an echoed ^@, which no terminal with a user at it shows.
mapfile -t said < <(tr -d '\r' <"$scratch/demo.out" | sed '1s/^\^@//')
[[ $status -eq 130 && ${said[-2]:-} == "[1/2] Building CXX object a.o" &&
    ${said[-1]:-} == "the demonstration ends: Ctrl-C before the cast was up" ]] ||
    fail "Ctrl-C during the demonstration's build, from a terminal: status $status: $(printf '[%s] ' "${said[@]}")"

if ((failures > 0)); then
    exit 1
fi
echo "run and uninstall checks passed"
