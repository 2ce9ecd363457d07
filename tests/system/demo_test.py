#!/usr/bin/python3
"""The demonstration as the README gives it, sudo bash scripts/run.sh --demo, from a terminal of a
desktop user's session: a user of the test's own whose display lets in only holders of its cookie,
a 0600 file in the user's own home, with a compositing manager. It builds as the user (cmake is a
stand-in whose install puts what the test's build tree installs in place, staged before the test's
own checkout and build tree are hidden) and installs as root; it casts a clip that moves, Enter in
the terminal ends it, and it changes nothing on the display (the root window is never painted),
fails no check that the compositor's shadows would spoil, keeps the terminal free of the buses'
words, prints no path that lies inside its namespaces and leaves nothing of root's in the checkout.
On the large screen the phone casts on past its time-out (shortened to stand in for ten minutes)
and takes a file that the user drops on the mirror window, and the trusted phone's record is
removed while it casts: the one failed check, after which the run keeps its screenshot and logs in
a folder of the user's, which it names and lists right after the failed check, quoting none of
its logs on the terminal. On a laptop's screens, where the mirror window
opens over the assistant, the run passes whole. Before Enter the user leaves the exit box open, the
assistant minimised or on its settings page; in one run the user closes the mirror window instead,
which ends the demonstration. The demonstration sees a /tmp of its own, which it leaves empty.
Where a run fails the test, what the demonstration kept of it and its words, each with its time,
are kept in the test's build tree.

    demo_test.py --build BUILD_DIR --drag-source TAVLIO_DRAGSOURCE
"""

import argparse
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import wholesystem as ws  # noqa: E402


class Output:
    """The demonstration's standard output, line by line, as it comes, each with when it came."""

    def __init__(self, stream):
        self.lines = []
        self.times = []
        self.lock = threading.Lock()
        self.closed = threading.Event()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))
                self.times.append(time.monotonic())
        self.closed.set()

    def stamped(self, since):
        """Each line behind the seconds from since until it came."""
        with self.lock:
            return ["%7.1f s  %s" % (at - since, line) for at, line in zip(self.times, self.lines)]

    def find(self, text):
        with self.lock:
            return next((line for line in self.lines if text in line), None)

    def all(self):
        with self.lock:
            return list(self.lines)


def tallest_window(env, name):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout.split()
    shapes = []
    for window in out:
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        if all(k in values for k in ("X", "Y", "WIDTH", "HEIGHT")):
            shapes.append(tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")))
    return max(shapes, key=lambda g: g[3]) if shapes else None


def drop_file(env, drag_source, path, target):
    """The user drags the file's icon from the drag source onto the middle of target. The drag
    source, which the caller ends: the target fetches the dropped file's name from it after the
    drop."""
    source = subprocess.Popen([drag_source, path], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True)
    said = Output(source.stdout)
    try:
        def icon():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(source.pid)], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
            return out[0] if out else None
        window = ws.wait_for(icon, 20, "the file's icon")
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env,
                                  stdout=subprocess.PIPE, text=True).stdout
        values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        ix = int(values["X"]) + int(values["WIDTH"]) // 2
        iy = int(values["Y"]) + int(values["HEIGHT"]) // 2
        x, y = target[0] + target[2] // 2, target[1] + target[3] // 2
        xdotool = lambda *a: subprocess.run(["xdotool"] + [str(v) for v in a], env=env, check=True)  # noqa: E731
        xdotool("mousemove", "--sync", ix, iy, "mousedown", 1)
        for step in range(1, 11):
            xdotool("mousemove", "--sync", ix + (x - ix) * step // 10, iy + (y - iy) * step // 10)
            time.sleep(0.05)

        def taken():
            # The drag source says when the window under the pointer takes the drag; a small move
            # lets a window that has just been reached answer.
            xdotool("mousemove", "--sync", x + 5, y + 5)
            xdotool("mousemove", "--sync", x, y)
            return said.find("action copy")
        try:
            ws.wait_for(taken, 10, "the mirror window to take the drag")
        finally:
            xdotool("mouseup", 1)
    except BaseException:
        source.terminate()
        source.wait()
        raise
    return source


def descendants(pid):
    """The processes below pid: (pid, name, command line) each."""
    children = {}
    for entry in (e for e in os.listdir("/proc") if e.isdigit()):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except (OSError, IndexError):
            continue
        children.setdefault(int(fields[1]), []).append((int(entry), comm, cmdline))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


def descendant(pid, name, words=""):
    """The process of that name below pid whose command line holds the words, or None."""
    return next((child for child, comm, cmdline in descendants(pid) if comm == name and words in cmdline), None)


def start_time(pid):
    """When the process started (in clock ticks since boot), and whether it has ended unreaped:
    (start, zombie), or None once it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return int(fields[19]), fields[0] == "Z"


def the_run(pid):
    """What runs below pid: each process with its start, and the process namespaces its
    processes entered."""
    own = os.readlink("/proc/self/ns/pid")
    processes, namespaces = {}, set()
    for child, _, _ in descendants(pid):
        started = start_time(child)
        if started is not None:
            processes[child] = started[0]
        try:
            namespace = os.readlink("/proc/%d/ns/pid" % child)
        except OSError:
            continue
        if namespace != own:
            namespaces.add(namespace)
    return processes, namespaces


def left_of(run):
    """What is left of the run the_run saw: its processes that still run, and whatever runs in
    its namespaces (an unreaped end counts as gone). (pid, name) each."""
    processes, namespaces = run
    left = set()
    for entry in filter(str.isdigit, os.listdir("/proc")):
        pid = int(entry)
        started = start_time(pid)
        if started is None or started[1]:
            continue
        try:
            namespace = os.readlink("/proc/%d/ns/pid" % pid)
            with open("/proc/%d/comm" % pid) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if processes.get(pid) == started[0] or namespace in namespaces:
            left.add((pid, comm))
    return sorted(left)


def age(pid):
    """How long the process has run, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        started = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/uptime") as f:
        return float(f.read().split()[0]) - started / os.sysconf("SC_CLK_TCK")


def desktop_user(scratch, fakes):
    """A desktop user of the test's own, as Debian 12 makes one (home folder 0700), who may use
    sudo; /etc is an overlay of this mount namespace, so nothing of it stays. Its name and home."""
    for tree in ("etc",):
        upper, work = os.path.join(scratch, tree + "-upper"), os.path.join(scratch, tree + "-work")
        os.makedirs(upper)
        os.makedirs(work)
        ws.run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=/%s,upperdir=%s,workdir=%s" % (tree, upper, work),
                "/" + tree])
    name = "nevrademo"
    home = os.path.join(scratch, "home", name)
    os.makedirs(os.path.dirname(home))
    if subprocess.run(["getent", "passwd", name], stdout=subprocess.DEVNULL).returncode != 0:
        ws.run(["useradd", "-M", "-U", "-d", home, "-s", "/bin/bash", name])
    os.makedirs(home, mode=0o700)
    ws.run(["chown", name + ":", home])
    os.chmod(home, 0o700)
    # sudo as a desktop grants it, with the test's stand-ins first on its search path.
    with open("/etc/sudoers.d/" + name, "w") as f:
        f.write('Defaults:%s secure_path="%s:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"\n'
                'Defaults:%s env_keep += "NEVRA_TEST_TIME_SCALE NEVRA_PHONE_TIMEOUT"\n'
                '%s ALL=(ALL) NOPASSWD: ALL\n' % (name, fakes, name, name))
    os.chmod("/etc/sudoers.d/" + name, 0o440)
    return name, home


# The screens the demonstration runs on, and how the user leaves the windows before Enter. On the
# large one the user drops a file on the mirror window once the phone is past its time-out, and
# the trusted phone's record goes (the one failed check); on a laptop's screens the mirror window
# opens over the assistant, and Enter ends the run without a failed check. The user may leave the
# exit box open, the assistant minimised, on its settings page, with the folder dialog open there,
# or with the box that refuses a folder over that dialog; or close the mirror window (and confirm
# its question) instead of pressing Enter, which ends the cast and with it the demonstration.
# The user may also drag the exit box half off the screen (its 退出 and ✕ beyond the edge), on a
# desktop with another compositing manager (picom), open the assistant's menu while the cast stops
# (after Enter), or end the demonstration with Ctrl-C instead of Enter, during the cast (and start
# a second demonstration from the same checkout meanwhile) or during its start. The user may also
# close the terminal (its hang-up) during the build, the start or the cast, kill -9 the run they
# started or the sudo that runs it, or press Ctrl-C during the build: the run that follows each, from the same checkout,
# starts clean and casts.
ROWS = [((1600, 1200), True, "exit box"), ((1280, 800), False, "hang-up during the build"),
        ((1280, 800), False, "minimised"), ((1280, 800), False, "hang-up during the start"),
        ((800, 600), False, "settings page"), ((1280, 800), False, "mirror window closed"),
        ((1280, 800), False, "hang-up during the cast"), ((1280, 800), False, "folder dialog"),
        ((1280, 800), False, "kill -9 of the outer run"), ((1280, 800), False, "kill -9 of sudo"),
        ((800, 600), False, "确定-only box"), ((1280, 800), False, "Wi-Fi off"),
        ((1280, 800), False, "Ctrl-C during the build"),
        ((1920, 1080), False, "exit box off the screen, under picom"),
        ((1280, 800), False, "menu during the stop"), ((1280, 800), False, "hostapd refuses"),
        ((1280, 800), False, "Ctrl-C, a second one started"), ((1280, 800), False, "Ctrl-C at the start")]
# Wi-Fi off: the radio switch is off, as the stand-in rfkill tells it; the cast window program says
# so in a box, which the demonstration quotes as soon as it is up, instead of waiting for the QR
# code until its time limit.
WIFI_OFF = "Wi-Fi off"
# hostapd refuses to start: the cast window program shows its message in place of the QR code,
# which the demonstration quotes as soon as it is there.
NO_HOTSPOT = "hostapd refuses"
# The runs that end by themselves at the start, with a failed check that quotes the screen.
STOPS_AT_START = (WIFI_OFF, NO_HOTSPOT)
CTRL_C = "Ctrl-C, a second one started"
CTRL_C_AT_START = "Ctrl-C at the start"
CTRL_C_IN_BUILD = "Ctrl-C during the build"
# The runs ended from outside: the terminal closed (SIGHUP to its foreground process group, and
# its input gone) at a moment of the run, or the run the user started killed (SIGKILL) during the
# cast. Each and everything below it goes, however the run ends.
HANG_UP = {"hang-up during the build": "build", "hang-up during the start": "start",
           "hang-up during the cast": "cast"}
KILLED = "kill -9 of the outer run"
# Or the sudo that runs it killed (SIGKILL): without a terminal nothing but the run's holder ends
# the run then.
KILLED_SUDO = "kill -9 of sudo"
ENDED_FROM_OUTSIDE = tuple(HANG_UP) + (KILLED, KILLED_SUDO)
# The runs that end during the build.
IN_BUILD = ("hang-up during the build", CTRL_C_IN_BUILD)
# The phone's time-out, short here: it stands in for the ten minutes a user may leave it casting.
PHONE_TIMEOUT = 15


class Desk:
    """What every run of the demonstration shares: the user, the checkout and the stand-ins."""

    def __init__(self, scratch, user, home, checkout, fakes, calls, painted, drag_source, kept, slow):
        self.scratch, self.user, self.home, self.checkout = scratch, user, home, checkout
        self.fakes, self.calls, self.painted, self.drag_source = fakes, calls, painted, drag_source
        self.uid = pwd.getpwnam(user).pw_uid
        # Where a failed run's folder is kept: the test's build tree, (path, descriptor), the
        # descriptor open from before the tree was hidden.
        self.kept = kept
        # The flag that makes the stand-in build last.
        self.slow = slow


def hide(folder):
    """Lays an empty folder only root may enter over the folder, inside this mount namespace."""
    ws.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "none", folder])


def set_up(scratch, build, drag_source):
    kept = (build, os.open(build, os.O_RDONLY | os.O_DIRECTORY))
    fakes = os.path.join(scratch, "bin")
    os.makedirs(fakes)
    user, home = desktop_user(scratch, fakes)
    # The user's checkout, built (by the stand-in cmake below) in its build folder.
    checkout = os.path.join(home, "src")
    os.makedirs(checkout)
    for folder in ("scripts", "tests", "daemon"):
        shutil.copytree(os.path.join(ws.SOURCE, folder), os.path.join(checkout, folder),
                        ignore=shutil.ignore_patterns("__pycache__"))
    ws.run(["chown", "-R", user + ":", checkout])
    # What the test's build tree installs, staged here while it can be read: the test's own
    # checkout and build tree may lie where only root may enter (/root/src), and the
    # demonstration must need neither.
    staged = os.path.join(scratch, "installed")
    ws.install(build, dict(os.environ, DESTDIR=staged))
    ws.run(["chmod", "-R", "a+rX", staged])
    copied = os.path.join(scratch, "dragsource")
    shutil.copy(drag_source, copied)
    # The stand-in cmake: it notes who calls it; its install puts the staged tree in place and, as
    # cmake's does, notes what it wrote in the build tree.
    calls = os.path.join(scratch, "cmake-calls")
    # While the flag is there, the build lasts, as a long one does: it has a compile job under way
    # in a process group of its own (as ninja starts each), and says so on an interruption as
    # ninja does.
    slow = os.path.join(scratch, "slow-build")
    with open(os.path.join(fakes, "cmake"), "w") as f:
        f.write('#!/bin/bash\necho "$(id -un) cmake $*" >>%s\n'
                'case $1 in\n'
                '    --install) echo "${DESTDIR:-}/opt/apps" >"$2/install_manifest.txt"\n'
                '        [[ -n ${DESTDIR:-} ]] && exec cp -a %s/. "$DESTDIR/" ;;\n'
                '    -S) mkdir -p build ;;\n'
                '    --build) [[ -e %s ]] || exit 0\n'
                '        set -m; sleep 600 & job=$!; set +m\n'
                '        trap \'echo "ninja: build stopped: interrupted by user."; kill $job; exit 130\' INT TERM HUP\n'
                '        echo "[1/2] Building CXX object (the build is under way)"\n'
                '        while [[ -e %s ]]; do sleep 0.1; done\n'
                '        kill $job ;;\n'
                'esac\n' % (calls, staged, slow, slow))
    # Whatever paints the root window is noted: the demonstration must not.
    painted = os.path.join(scratch, "painted")
    with open(os.path.join(fakes, "xsetroot"), "w") as f:
        f.write("#!/bin/sh\necho \"xsetroot $*\" >>%s\n" % painted)
    for tool in ("cmake", "xsetroot"):
        os.chmod(os.path.join(fakes, tool), 0o755)
    # From here on the test's own trees are out of the demonstration's reach.
    own = {os.path.realpath(ws.SOURCE), os.path.realpath(build)}
    for folder in own:
        if not any(other != folder and ws.is_below(folder, other) for other in own):
            hide(folder)
    return Desk(scratch, user, home, checkout, fakes, calls, painted, copied, kept, slow)


def keep_failed_run(desk, screen, how, said):
    """Keeps what a failed run leaves in the user's build folder (the demonstration's own report
    of a failed check: the assistant's and the daemon's logs, the checks, the screen, the
    programs' output) and the demonstration's words with their times in the test's build tree,
    which outlives the scratch folder. Where, as seen outside."""
    name = "demo-failed-%s-%dx%d-%s" % (time.strftime("%H%M%S"), screen[0], screen[1], how.replace(" ", "-"))
    path, fd = desk.kept
    target = "/proc/self/fd/%d/%s" % (fd, name)
    os.mkdir(target)
    build = os.path.join(desk.checkout, "build")
    for folder in sorted(os.listdir(build)) if os.path.isdir(build) else []:
        if folder.startswith("whole-system-"):
            shutil.copytree(os.path.join(build, folder), os.path.join(target, folder), symlinks=True)
    with open(os.path.join(target, "said.txt"), "w") as f:
        f.write("\n".join(said) + "\n")
    return os.path.join(path, name)


def start_desktop(desk, screen, how, children):
    """The user's desktop: a display that lets in only holders of its cookie, kept in the user's
    ~/.Xauthority (0600, in a home only the user may enter), with a window manager and a
    compositing manager. Its number, lock and environment."""
    number, lock = ws.reserve_display()
    cookie = os.path.join(desk.home, ".Xauthority")
    ws.run(["xauth", "-q", "-f", cookie, "add", ":%d" % number, ".", os.urandom(16).hex()])
    ws.run(["chown", desk.user + ":", cookie])
    os.chmod(cookie, 0o600)
    read_end, write_end = os.pipe()
    children.append(subprocess.Popen(["Xvfb", ":%d" % number, "-auth", cookie, "-displayfd", str(write_end),
                                      "-noreset", "-nolisten", "tcp", "-screen", "0", "%dx%dx24" % screen],
                                     pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL))
    os.close(write_end)
    with os.fdopen(read_end) as ready:
        if not ready.readline().strip():
            raise ws.StepFailed("Xvfb did not start")
    # The desktop's own programs (the drag source is a Qt one) keep their runtime folder here.
    runtime = os.path.join(desk.scratch, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ, DISPLAY=":%d" % number, XAUTHORITY=cookie, XDG_RUNTIME_DIR=runtime)
    children.append(subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL))
    ws.wait_for(lambda: "window id #" in ws.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False,
                                                env=env), 20, "the window manager")
    compositor = ["picom", "--backend", "xrender"] if "under picom" in how else ["xcompmgr", "-c"]
    children.append(subprocess.Popen(compositor, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return number, lock, env


def inner_pid(pid):
    """The process's id in its own process namespace (what the windows' _NET_WM_PID says)."""
    with open("/proc/%d/status" % pid) as f:
        return int(next(line for line in f if line.startswith("NSpid:")).split()[-1])


def shown_widgets(desk, pid):
    """The widgets the program shows, read on the accessibility bus inside the demonstration's
    namespaces, as its own run reads them: (name, role, x, y, width, height) each."""
    with open("/proc/%d/environ" % pid, "rb") as f:
        environ = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
    script = ("import json, sys; sys.path.insert(0, %r); import a11y; print(json.dumps([(w.name, w.role, w.x, w.y, "
              "w.width, w.height) for w in a11y.Desktop(%r).widgets(%d)]))" % (
                  os.path.join(desk.checkout, "tests", "system"),
                  environ[b"DBUS_SESSION_BUS_ADDRESS"].decode(), inner_pid(pid)))
    out = ws.run(["nsenter", "-t", str(pid), "-U", "-m", "-n", "/usr/bin/python3", "-B", "-c", script], check=False)
    try:
        return json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return []


def main_window(env, pid):
    """The program's largest visible window."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(inner_pid(pid))], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
    sizes = []
    for window in out:
        values = dict(line.split("=", 1) for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", window], env=env, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True).stdout.split() if "=" in line)
        if "WIDTH" in values and "HEIGHT" in values:
            sizes.append((int(values["WIDTH"]) * int(values["HEIGHT"]), window))
    return max(sizes)[1] if sizes else None


def popup(env, pid):
    """The place and size of the program's visible pop-up window (one the window manager leaves
    alone), or None."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(inner_pid(pid))], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
    for window in out:
        info = ws.run(["xwininfo", "-id", window], env=env, check=False)
        if "Override Redirect State: yes" in info:
            values = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
            return tuple(int(values[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width",
                                                  "Height"))
    return None


def geometry(env, window):
    """The window's place and size, (0, 0, 0, 0) once it has gone."""
    values = dict(line.split("=", 1) for line in subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", window], env=env, stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL, text=True).stdout.split() if "=" in line)
    return tuple(int(values.get(k, 0)) for k in ("X", "Y", "WIDTH", "HEIGHT"))


def visible_window(env, name):
    """The id of a visible window of this name, or None."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
    return out[0] if out else None


def active_window(env):
    return subprocess.run(["xdotool", "getactivewindow"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True).stdout.strip()


def leave_windows(desk, env, tavlio, how):
    """The user leaves the assistant so: its exit box open, minimised, on its settings page, with
    the folder dialog open over the settings page, or with the box that refuses a folder (its only
    button 确定) over that dialog. What went wrong, or None."""
    xdotool = lambda *a: ws.run(["xdotool"] + [str(v) for v in a], env=env, check=False)  # noqa: E731
    window = main_window(env, tavlio)
    if window is None:
        return "no window of the assistant"
    if how == "minimised":
        xdotool("windowminimize", "--sync", window)
        if "Iconic" not in ws.run(["xprop", "-id", window, "WM_STATE"], env=env, check=False):
            return "the assistant was not minimised"
    elif how.startswith("exit box"):
        # Alt+F4, which the window manager turns into the window's close request.
        xdotool("windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4")
        try:
            ws.wait_for(lambda: any(w[0] == "取消" for w in shown_widgets(desk, tavlio)), 20, "the exit box")
        except ws.StepFailed as err:
            return str(err)
        if how.startswith("exit box off the screen"):
            # Dragged right until only its left half shows: 取消 on the screen, 退出 and ✕ beyond.
            box = next((w for w in subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                                   str(inner_pid(tavlio))], env=env, stdout=subprocess.PIPE,
                                                  stderr=subprocess.DEVNULL, text=True).stdout.split()
                        if all(mark in ws.run(["xprop", "-id", w, "WM_TRANSIENT_FOR", "_NET_WM_STATE"], env=env,
                                              check=False) for mark in ("WM_TRANSIENT_FOR(WINDOW)",
                                                                        "_NET_WM_STATE_MODAL"))), None)
            if box is None:
                return "the exit box is no window"
            width = geometry(env, box)[2]
            screen = int(ws.run(["xdpyinfo"], env=env).split("dimensions:")[1].split("x")[0])
            x, y = screen - width // 2, geometry(env, box)[1]
            if ws.move_window(env, box, x, y) != (x, y):
                return "the exit box, dragged half off the screen, stands at %r" % (geometry(env, box),)
    elif how in ("settings page", "folder dialog", "确定-only box"):
        # The menu button, left of the minimise and close buttons in the title strip, then 设置.
        widgets = shown_widgets(desk, tavlio)
        strip = [w for w in widgets if w[1] == "push button" and not w[0]]
        if not strip:
            return "no nameless button: %r" % widgets
        top = min(w[3] for w in strip)
        menu = min((w for w in strip if w[3] == top), key=lambda w: w[2])
        xdotool("windowactivate", "--sync", window, "mousemove", "--sync", menu[2] + menu[4] // 2,
                menu[3] + menu[5] // 2, "click", "1")
        try:
            # The menu, a pop-up window that the accessibility bus does not show: 设置 is the middle
            # of its three items.
            menu_window = ws.wait_for(lambda: popup(env, tavlio), 20, "the menu")
            xdotool("mousemove", "--sync", menu_window[0] + menu_window[2] // 2, menu_window[1] + menu_window[3] // 2,
                    "click", "1")
            ws.wait_for(lambda: not any(w[0] == "结束投屏" for w in shown_widgets(desk, tavlio)), 20,
                        "the settings page")
            if how == "settings page":
                return None
            # 修改 beside the folder for received files: Qt's own folder dialog.
            change = ws.wait_for(lambda: next((w for w in shown_widgets(desk, tavlio) if w[0] == "修改"), None), 20,
                                 "the button 修改")
            xdotool("mousemove", "--sync", change[2] + change[4] // 2, change[3] + change[5] // 2, "click", "1")
            dialog = ws.wait_for(lambda: visible_window(env, "选择文件夹"), 20, "the folder dialog")
            if how == "folder dialog":
                return None
            # /bin, a link on a merged /usr: the assistant refuses it in a box whose only button is 确定.
            # Return also takes the completion the dialog offers on the way, so it goes again while
            # the dialog has the keyboard.
            xdotool("windowactivate", "--sync", dialog, "key", "--clearmodifiers", "ctrl+a")
            xdotool("type", "--clearmodifiers", "/bin")

            def refused():
                widgets = shown_widgets(desk, tavlio)
                if any(w[0] == "确定" for w in widgets) and not any(w[0] == "取消" for w in widgets):
                    return True
                if active_window(env) == dialog:
                    xdotool("key", "--clearmodifiers", "Return")
                return False
            ws.wait_for(refused, 30, "the box that refuses /bin")
        except ws.StepFailed as err:
            return str(err)
    return None


def run_demo(desk, screen, large, how):
    """One run of the README's command on a desktop of this size: what went wrong, and how long
    the demonstration took to end once the user ended it, or once the cast window program's box
    was up in the Wi-Fi off run (None where neither)."""
    failures = []
    children = []
    demo = None
    number = lock = None
    ended_in = None
    open(desk.calls, "w").close()
    os.chmod(desk.calls, 0o666)
    radio = os.path.join(desk.checkout, "tests", "wifiap", "fixtures", "rfkill-open")
    radio_was = open(radio, "rb").read()
    hostapd = os.path.join(desk.checkout, "tests", "wifiap", "fakebin", "hostapd")
    hostapd_was = open(hostapd, "rb").read()
    second = None
    try:
        if how in IN_BUILD:
            open(desk.slow, "w").close()
        if how == NO_HOTSPOT:
            with open(hostapd, "wb") as f:
                f.write(b"#!/bin/sh\necho 'Could not set channel for kernel driver' >&2\nexit 1\n")
        if how == WIFI_OFF:
            with open(os.path.join(desk.checkout, "tests", "wifiap", "fixtures", "rfkill-wifi-blocked"), "rb") as f:
                blocked = f.read()
            with open(radio, "wb") as f:
                f.write(blocked)
        number, lock, env = start_desktop(desk, screen, how, children)
        # The README's command, from a terminal of the user's session.
        session = ["HOME=" + desk.home, "USER=" + desk.user, "LOGNAME=" + desk.user,
                   "PATH=/usr/local/bin:/usr/bin:/bin", "DISPLAY=:%d" % number, "LANG=C.UTF-8",
                   "NEVRA_TEST_TIME_SCALE=" + os.environ.get("NEVRA_TEST_TIME_SCALE", ""),
                   "NEVRA_PHONE_TIMEOUT=%d" % PHONE_TIMEOUT]
        # The terminal shows both of the demonstration's outputs. It sees a /tmp of its own, empty
        # but for the display's sockets and the test's scratch folder, which it must leave empty.
        private = os.path.join(desk.scratch, "tmp-%dx%d-%s" % (screen + (how.replace(" ", "-"),)))
        os.makedirs(private)
        os.chmod(private, 0o1777)
        kept = ["/tmp/.X11-unix"] + ([desk.scratch] if ws.is_below(desk.scratch, "/tmp") else [])
        own_tmp = ["unshare", "-m", "--propagation", "private", "/bin/bash", "-c",
                   'set -e; private=$1; shift; while [[ $1 != -- ]]; do mkdir -p "$private${1#/tmp}"; '
                   'mount --bind "$1" "$private${1#/tmp}"; shift; done; mount --rbind "$private" /tmp; shift; '
                   'exec "$@"', "tmp", private] + kept + ["--"]
        began = time.monotonic()
        demo = subprocess.Popen(own_tmp + ["runuser", "-u", desk.user, "--", "env", "-i"] + session +
                                ["sudo", "bash", os.path.join(desk.checkout, "scripts", "run.sh"), "--demo"],
                                cwd=desk.checkout, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, bufsize=1, start_new_session=True)
        out = Output(demo.stdout)

        def ctrl_c():
            """Ctrl-C in the terminal: SIGINT to its foreground process group, sudo's."""
            sudo = descendant(demo.pid, "sudo")
            if sudo is None:
                raise ws.StepFailed("no sudo runs to take Ctrl-C")
            os.killpg(os.getpgid(sudo), signal.SIGINT)
        try:
            ended_at = None
            if how == CTRL_C:
                # A second demonstration from the checkout, started while the first configures.
                ws.wait_for(lambda: open(desk.calls).read() or demo.poll() is not None, 120, "the first build")
                second = subprocess.Popen(own_tmp + ["runuser", "-u", desk.user, "--", "env", "-i"] + session +
                                          ["sudo", "bash", os.path.join(desk.checkout, "scripts", "run.sh"),
                                           "--demo"], cwd=desk.checkout, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                          start_new_session=True)
                try:
                    said = second.communicate(timeout=120 * ws.SLACK)[0].strip().splitlines()
                    # What sudo itself says depends on the machine (a host name it cannot resolve).
                    said = [line for line in said if not line.startswith("sudo: ")]
                except subprocess.TimeoutExpired:
                    said = ["still running"]
                wanted = ["a demonstration from this checkout runs already: end it (Enter in its terminal) and start "
                          "this one again"]
                if second.returncode != 1 or said != wanted:
                    failures.append("the second demonstration ended with %s: %r" % (second.returncode, said))
            if how == CTRL_C_AT_START:
                ws.wait_for(lambda: descendant(demo.pid, "Tavlio") or demo.poll() is not None, 300,
                            "the assistant's start")
                if demo.poll() is None:
                    ctrl_c()
                    ended_at = time.monotonic()
            gone_in = None
            if how in IN_BUILD + ENDED_FROM_OUTSIDE:
                moment = HANG_UP.get(how, "build" if how == CTRL_C_IN_BUILD else "cast")
                if moment == "build":
                    ws.wait_for(lambda: out.find("the build is under way") or demo.poll() is not None, 120,
                                "the build")
                elif moment == "start":
                    ws.wait_for(lambda: descendant(demo.pid, "Tavlio") or demo.poll() is not None, 300,
                                "the assistant's start")
                else:
                    ws.wait_for(lambda: out.find("press Enter") or demo.poll() is not None, 300,
                                "the demonstration's cast")
                if demo.poll() is None:
                    run = the_run(demo.pid)
                    said_before = len(out.all())
                    if how == CTRL_C_IN_BUILD:
                        ctrl_c()
                    elif how == KILLED:
                        # The run the user started: run.sh, which became the outer Python.
                        outer = next((child for child, comm, cmdline in descendants(demo.pid)
                                      if "wholesystem.py --build build --demo" in cmdline and "--inner" not in cmdline),
                                     None)
                        if outer is None:
                            raise ws.StepFailed("no run to kill: %r" % descendants(demo.pid))
                        os.kill(outer, signal.SIGKILL)
                    elif how == KILLED_SUDO:
                        sudo = descendant(demo.pid, "sudo")
                        if sudo is None:
                            raise ws.StepFailed("no sudo to kill: %r" % descendants(demo.pid))
                        os.kill(sudo, signal.SIGKILL)
                    else:
                        sudo = descendant(demo.pid, "sudo")
                        if sudo is None:
                            raise ws.StepFailed("no sudo runs to take the hang-up")
                        os.killpg(os.getpgid(sudo), signal.SIGHUP)
                        demo.stdin.close()
                    ended_at = time.monotonic()
                    try:
                        ws.wait_for(lambda: not left_of(run), 60, "the end of all of the run")
                        gone_in = time.monotonic() - ended_at
                    except ws.StepFailed:
                        left = left_of(run)
                        failures.append("left of the run: %s" % ", ".join("%s (%d)" % (comm, pid) for pid, comm in left))
                        # Taken down here, so that the next run has the checkout to itself.
                        for pid, _ in left:
                            try:
                                os.kill(pid, signal.SIGKILL)
                            except OSError:
                                pass
                        ws.wait_for(lambda: not left_of(run), 60, "the end of what was left of the run")
                    if how == CTRL_C_IN_BUILD:
                        demo.wait(60 * ws.SLACK)
                        out.closed.wait(60 * ws.SLACK)
                        after = out.all()[said_before:]
                        if after != ["the demonstration ends: Ctrl-C before the cast was up"]:
                            failures.append("after Ctrl-C during the build: %r" % after)
            if how == NO_HOTSPOT:
                # The cast window program's log says when its message replaces the QR code.
                def message():
                    core = descendant(demo.pid, "PivoraCore")
                    try:
                        with open("/proc/%d/root/root/Tavlio/log/nevra.log" % core, errors="replace") as f:
                            return ws.QR_FAILED_LOG in f.read()
                    except (OSError, TypeError):
                        return False
                ws.wait_for(lambda: message() or demo.poll() is not None, 300, "the message in place of the QR code")
                ended_at = time.monotonic()
            if how == WIFI_OFF:
                # The cast window program's box, the one window of that name in this run.
                ws.wait_for(lambda: visible_window(env, "Synqora") or demo.poll() is not None, 300,
                            "the cast window program's box")
                ended_at = time.monotonic()
            ws.wait_for(lambda: out.find("press Enter") or demo.poll() is not None, 300,
                        "the demonstration's cast")
            tavlio = descendant(demo.pid, "Tavlio")
            if demo.poll() is None and tavlio is not None:
                # The programs' runtime folder goes with the run, not into /tmp.
                with open("/proc/%d/environ" % tavlio, "rb") as f:
                    environ = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
                runtime = environ.get(b"XDG_RUNTIME_DIR", b"").decode()
                if not runtime or ws.is_below(runtime, "/tmp"):
                    failures.append("the programs' runtime folder: %r" % runtime)
            if demo.poll() is None and large:
                # The phone casts on past its time-out, and takes the file the user drops on the
                # mirror window.
                phone = descendant(demo.pid, "python3", "simphone.py")
                if phone is None:
                    failures.append("no phone runs")
                else:
                    time.sleep(max(0.0, PHONE_TIMEOUT * ws.SLACK + 2 - age(phone)))
                dropped = os.path.join(desk.scratch, "notes.bin")
                with open(dropped, "wb") as f:
                    f.write(os.urandom(150000))
                source = drop_file(env, desk.drag_source, dropped, tallest_window(env, "Synqora"))
                told = "the phone received notes.bin (150000 bytes)"
                try:
                    ws.wait_for(lambda: out.find("the phone received"), 60, "the phone's file")
                except ws.StepFailed:
                    pass
                finally:
                    source.terminate()
                    source.wait()
                if out.find("the phone received") != told:
                    failures.append("the dropped file: %r" % out.find("the phone received"))
                # The trusted phone's record goes while the cast runs: the run's one failed check,
                # after which it keeps what it saw.
                store = "/proc/%s/root/root/Tavlio/Pivora/others/2e5e9c1f131587ab665a2f38ec73e412" % tavlio
                try:
                    os.unlink(store)
                except OSError as err:
                    failures.append("cannot remove the trust store %s: %s" % (store, err))
            if demo.poll() is None and how == "mirror window closed":
                # Alt+F4 on the mirror window, which asks, as its close button does, whether to
                # quit: 退出.
                core = descendant(demo.pid, "PivoraCore")
                mirror = main_window(env, core) if core is not None else None
                if mirror is None:
                    failures.append("no mirror window")
                else:
                    ws.run(["xdotool", "windowactivate", "--sync", mirror, "key", "--clearmodifiers", "alt+F4"],
                           env=env, check=False)
                    quit_button = ws.wait_for(lambda: next((w for w in shown_widgets(desk, core) if w[0] == "退出"),
                                                           None), 20, "the mirror window's exit box")
                    ws.run(["xdotool", "mousemove", "--sync", str(quit_button[2] + quit_button[4] // 2),
                            str(quit_button[3] + quit_button[5] // 2), "click", "1"], env=env, check=False)
                    ended_at = time.monotonic()
                ws.wait_for(lambda: out.find("the cast was ended from its window") or demo.poll() is not None, 60,
                            "the demonstration's word on the closed mirror window")
            elif demo.poll() is None and how == "menu during the stop":
                # Each step of the network script slowed, as on a busy machine: the cast takes
                # seconds to stop after Enter, and meanwhile the user opens the assistant's menu.
                strip = [w for w in shown_widgets(desk, tavlio) if w[1] == "push button" and not w[0]]
                with open("/proc/%d/root/run/whole/slow-steps" % tavlio, "w") as f:
                    f.write("3\n")
                demo.stdin.write("\n")
                demo.stdin.flush()
                ended_at = time.monotonic()
                ws.wait_for(lambda: descendant(demo.pid, "tavlio_network") or demo.poll() is not None, 60,
                            "the cast's stop")
                top = min(w[3] for w in strip)
                menu = min((w for w in strip if w[3] == top), key=lambda w: w[2])
                window = main_window(env, tavlio)
                ws.run(["xdotool", "windowactivate", "--sync", window, "mousemove", "--sync",
                        str(menu[2] + menu[4] // 2), str(menu[3] + menu[5] // 2), "click", "1"], env=env, check=False)
                try:
                    ws.wait_for(lambda: popup(env, tavlio) or demo.poll() is not None, 20, "the menu")
                except ws.StepFailed as err:
                    failures.append("the menu during the stop: %s" % err)
            elif demo.poll() is None and how == CTRL_C:
                ctrl_c()
                ended_at = time.monotonic()
            elif demo.poll() is None and how != CTRL_C_AT_START:
                if tavlio is not None:
                    left = leave_windows(desk, env, tavlio, how)
                    if left:
                        failures.append("leaving the windows so (%s): %s" % (how, left))
                demo.stdin.write("\n")
                demo.stdin.flush()
                ended_at = time.monotonic()
            # Long enough for the demonstration's own waits once the user has ended it, and for its
            # report where the assistant does not end: what it keeps is what the failure is read by.
            status = demo.wait(240 * ws.SLACK)
            if ended_at is not None:
                ended_in = time.monotonic() - ended_at if gone_in is None else gone_in
        except (ws.StepFailed, subprocess.TimeoutExpired) as err:
            failures.append(str(err))
            status = None
        lines = out.all()
        failures += check_output(desk, lines, status, large, how)
        # The user built in the checkout, and only the install ran as root.
        who = open(desk.calls).read().splitlines()
        if [c.split()[0] for c in who] != [desk.user, desk.user] + ([] if how in IN_BUILD else ["root"]) or \
                os.stat(os.path.join(desk.checkout, "build")).st_uid != desk.uid:
            failures.append("cmake was called as: %r" % who)
        # The user may remove the checkout after a run as root: nothing there is root's.
        foreign = [os.path.join(folder, name) for folder, dirs, files in os.walk(desk.checkout)
                   for name in dirs + files if os.lstat(os.path.join(folder, name)).st_uid != desk.uid]
        if foreign:
            failures.append("not the user's in the checkout: %s" % " ".join(foreign[:10]))
        # Nothing in /tmp: only the two folders the display's sockets and the scratch folder were
        # laid on, empty.
        left = [os.path.join(folder, name)[len(private):] for folder, dirs, files in os.walk(private)
                for name in dirs + files]
        left = [path for path in left if "/tmp" + path not in kept]
        if left:
            failures.append("left in /tmp: %s" % " ".join(sorted(left)[:10]))
        if failures:
            said = ["the demonstration said (seconds from the command%s):" % (
                "" if ended_at is None else ", %s at %.1f s" % (
                    since_words(how), ended_at - began))]
            said += out.stamped(began)
            print("\n".join(said))
            try:
                print("the failed run's folder and the demonstration's words are kept in " +
                      keep_failed_run(desk, screen, how, said), flush=True)
            except OSError as err:
                print("the failed run's folder could not be kept: %s" % err)
    finally:
        if os.path.exists(desk.slow):
            os.unlink(desk.slow)
        with open(radio, "wb") as f:
            f.write(radio_was)
        with open(hostapd, "wb") as f:
            f.write(hostapd_was)
        if second is not None and second.poll() is None:
            os.killpg(second.pid, signal.SIGKILL)
            second.wait()
        # A demonstration that did not end takes its namespaces down with it: their first
        # process is in its process group.
        if demo is not None and demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
        ws.end_children(children, 10)
        if lock is not None:
            ws.release_display(number, lock)
            if os.path.exists("/tmp/.nevra-display-%d.lock" % number):
                failures.append("the display's lock file stays")
    return failures, ended_in


def since_words(how):
    """What the time to the demonstration's end is counted from."""
    return {WIFI_OFF: "the box came up", NO_HOTSPOT: "the message came up", CTRL_C: "Ctrl-C",
            CTRL_C_AT_START: "Ctrl-C", CTRL_C_IN_BUILD: "Ctrl-C", KILLED: "kill -9 (all of it gone)",
            KILLED_SUDO: "kill -9 of sudo (all of it gone)"}.get(
                how, "the hang-up (all of it gone)" if how in HANG_UP else "the user ended it")


def check_output(desk, lines, status, large, how):
    """What the user is shown: the run's end, its checks, and a quiet terminal."""
    failures = []
    failed = [line for line in lines if line.startswith("FAILED")]
    if how in STOPS_AT_START:
        # What the screen says is quoted as soon as it is there, not a time-out on the QR code.
        quoted = {WIFI_OFF: "FAILED: the run stopped: PivoraCore shows a box “您的WIFI开关未打开 / 请打开后重新点击"
                            "“开始投屏”” [确定], where it waited for a QR code on screen",
                  NO_HOTSPOT: "FAILED: the run stopped: PivoraCore shows “%s” in place of the QR code (its log: %s), "
                              "where it waited for a QR code on screen" % (ws.QR_FAILED_WORDS, ws.QR_FAILED_LOG)}[how]
        if status != 1 or failed != [quoted]:
            failures.append("the demonstration ended with %s, failed checks: %r" % (status, failed))
    elif how in ENDED_FROM_OUTSIDE:
        # Ended by a signal: whatever its status, no check failed on the way.
        if failed:
            failures.append("failed checks: %r" % failed)
    elif how in (CTRL_C_AT_START, CTRL_C_IN_BUILD):
        # One line, and nothing checked that could fail.
        if status != 130 or failed or lines[-1:] != ["the demonstration ends: Ctrl-C before the cast was up"]:
            failures.append("the demonstration ended with %s: %r" % (status, failed or lines[-3:]))
    elif large:
        if status != 1:
            failures.append("the demonstration ended with %s, not 1 for its one failed check" % status)
        if len(failed) != 1 or not failed[0].startswith("FAILED: the phone stays trusted"):
            failures.append("failed checks: %r" % failed)
    elif status != 0 or failed or "0 failed" not in (lines or [""])[-1]:
        failures.append("the demonstration ended with %s: %r" % (status, failed or lines[-1:]))
    if any("Traceback" in line or "KeyboardInterrupt" in line for line in lines):
        failures.append("a Python traceback on the terminal: %r" % lines[-10:])
    if any(line.startswith("the phone's run has ended") for line in lines):
        failures.append("the phone ended before the user did")
    # A closed mirror window ends the cast, which the demonstration says in one line as it ends.
    said = [line for line in lines if line.startswith("the cast was ended from its window")]
    wanted = ["the cast was ended from its window (the mirror window was closed): the demonstration ends"]
    if said != (wanted if how == "mirror window closed" else []):
        failures.append("on the cast's end from its window: %r" % said)
    # What the user is told before the failed run's report, which quotes the logs.
    report = next((i for i, line in enumerate(lines) if line.endswith("/failure.png")), len(lines))
    for line in lines[:report]:
        if ws.WORK in line:
            failures.append("a path inside the namespaces: " + line)
    # The buses speak into the run's log only, and the report names where the widgets are.
    chatter = [line for line in lines if "dbus-daemon" in line or "AccessDenied" in line or
               line.lstrip().startswith("/org/a11y/")]
    if chatter:
        failures.append("on the terminal: %r" % chatter[:5])
    moving = next((line for line in lines if line.startswith("ok: the mirror window shows the clip moving")), None)
    if how not in STOPS_AT_START + IN_BUILD + (CTRL_C_AT_START, "hang-up during the start") and moving is None:
        failures.append("the clip was not seen moving")
    if os.path.exists(desk.painted):
        failures.append("the root window was painted: " + open(desk.painted).read().strip())
    if not large and how not in STOPS_AT_START:
        return failures
    # The failed run names the folder, which the user owns, and lists what it holds.
    kept = next((line for line in lines if line.startswith("the failed run's screenshots and logs are in ")), "")
    folder, _, listed = kept.partition("are in ")[2].partition(": ")
    held = sorted(os.listdir(folder)) if folder and os.path.isdir(folder) else []
    if (os.path.dirname(folder) != os.path.join(desk.checkout, "build") or listed.split(", ") != held or
            not {"failure.png", "situation.txt", "tavlio.log", "programs.log", ws.CHECKS_LOG} <= set(held) or
            (large and "phone-events.txt" not in held)):
        failures.append("the failed run's folder: %r holds %r" % (kept, held))
    if not any(line.endswith(os.path.join(folder, "situation.txt")) for line in lines):
        failures.append("the report does not say where the widgets are kept")
    # The failed check and, right after it, the folder: the logs stay there, off the terminal.
    first = next((i for i, line in enumerate(lines) if line.startswith("FAILED")), None)
    named = lines.index(kept) if kept else None
    if first is None or named is None or not first < named <= first + 4 or len(lines) - named > 3:
        failures.append("the failed run's report on the terminal: %r" % lines[first:])
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--drag-source", required=True)
    parser.add_argument("--row", action="append", help="only the runs where the user leaves the windows so "
                        "(as the table names it; again for more)")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("whole_system_demo_test needs root: it makes a desktop user of its own, who runs the demonstration "
              "through sudo (sudo bash scripts/test.sh -R whole_system_demo)")
        return 77
    if subprocess.run(["unshare", "-rnmpf", "--mount-proc", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        print("cannot make user, network, mount and process namespaces here")
        return 77
    if shutil.which("sudo") is None or shutil.which("xauth") is None:
        print("sudo or xauth is missing (scripts/install-deps.sh installs them)")
        return 77
    if not args.inside:
        # A mount namespace of its own: the user and its sudo rights live in an overlay of /etc.
        return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, os.path.abspath(__file__),
                               "--inside"] + sys.argv[1:]).returncode

    failures = []
    scratch = tempfile.mkdtemp(prefix="nevra-demo-test-")
    try:
        ws.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "none", scratch])
        desk = set_up(scratch, os.path.abspath(args.build), os.path.abspath(args.drag_source))
        for screen, large, how in ROWS:
            if args.row and how not in args.row:
                continue
            said, ended_in = run_demo(desk, screen, large, how)
            failures += ["%dx%d, %s: %s" % (screen + (how, f)) for f in said]
            print("%s on %dx%d, %s%s" % ("FAIL" if said else "ok", screen[0], screen[1], how,
                                         "" if ended_in is None else " (ended %.1f s after %s)" % (
                                             ended_in, since_words(how))),
                  flush=True)
        # However its runs ended, the user may remove the checkout: nothing there is root's.
        removed = subprocess.run(["runuser", "-u", desk.user, "--", "rm", "-rf", desk.checkout], cwd="/",
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if removed.returncode != 0 or os.path.exists(desk.checkout):
            failures.append("the user could not remove the checkout (%d): %s" % (
                removed.returncode, removed.stdout.strip()[:600]))
    except ws.StepFailed as err:
        failures.append(str(err))
    finally:
        subprocess.run(["umount", "-l", scratch])
        os.rmdir(scratch)
    for failure in failures:
        print("FAIL: " + failure)
    if not failures:
        print("the demonstration left the display as it was")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
