#!/usr/bin/python3
"""The whole suite as a user runs it, with the simulated phone on the other side of the hotspot.

All seven deliverables are installed at their install paths inside namespaces that this program
makes (user, network, mount and process), so nothing outside changes: a private system bus, an
X display with a small window manager (or the user's own display for the demonstration), a
machine whose Wi-Fi card and Bluetooth adapter are the hotspot suites' fake tools, the real
network script run by the real daemon, and the phone in a network namespace of its own, joined
to the PC by a veth pair that stands in for the air between the hotspot and the phone.

    wholesystem.py --build BUILD_DIR               the end-to-end test (ctest runs it)
    wholesystem.py --build BUILD_DIR --timeline    the same but the table of stops, printing its timeline
    wholesystem.py --build BUILD_DIR --demo        the demonstration: the phone casts for the user

The user is played by xdotool; what the windows show is read through the accessibility bus
(a11y.py), as a screen reader reads it, and the QR code with zbarimg from a picture of the screen.
"""

import argparse
import contextlib
import ctypes
import errno
import fcntl
import os
import pwd
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import xgrab  # noqa: E402

# Debian's interpreter: it has python3-dbus and python3-cryptography.
PYTHON = "/usr/bin/python3"
ROOT = "/opt/apps/com.velmora.tavlio/files"
LAUNCHER = ROOT + "/tavlio/bin/tavlio-launcher"
# Only ever inside the mount namespace: a tmpfs laid over /run.
WORK = "/run/whole"
TOOL_RIGHTS = WORK + "/tool-rights"  # one line per start of a tool found on the programs' search path
RUN_DIR = "/run/tavlio"
AP_CONFIG = RUN_DIR + "/private/hostapd.conf"
AP_PIDFILE = RUN_DIR + "/hostapd.pid"
NETWORK_SCRIPT = ROOT + "/pivora/bin/tavlio_network"
# While this file holds a number, each step of the network script first waits that many seconds.
SLOW_STEPS = WORK + "/slow-steps"
SCREEN = (1600, 1200)
PHONE_IFACE = "pivora0p"
# The clip: four coloured quarters that the mirror window must show in the same places.
CLIP_SIZE = (540, 1170)
QUARTERS = [(0xd0, 0x30, 0x30), (0x30, 0xb0, 0x40), (0x30, 0x50, 0xd0), (0xe0, 0xd0, 0x30)]
PRODUCT = ("Tavlio", "tavliod", "PivoraCore", "Pivora", "tavlio-launcher", "hostapd")
# How long each step of the phone may take, and the whole run of one that casts its clip once (a
# looping phone casts until the run ends it); a test may shorten it.
PHONE_TIMEOUT = os.environ.get("NEVRA_PHONE_TIMEOUT") or "150"
# What the buses (the private system bus and the session bus) say, in the run's folder.
BUS_LOG = "buses.log"


class StepFailed(Exception):
    pass


class OutOfReach(StepFailed):
    """What the user would have to click lies beyond the screen: the run stops there."""


# Test displays are numbered from here up, as the C++ suites number theirs: a desktop's own
# servers and the displays ssh forwards take the low numbers.
FIRST_TEST_DISPLAY = 100


def _answers(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


def _lock_path(number):
    return "/tmp/.nevra-display-%d.lock" % number


def _still_named(fd, path):
    """Whether the open lock file is still the one of its name: a holder removes the file before
    it lets go, and a file locked after that removal reserves nothing."""
    try:
        held, named = os.fstat(fd), os.stat(path)
    except OSError:
        return False
    return (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino)


def reserve_display():
    """A display number that no other test and no running X server holds, with the open file
    that holds it. A server in a network namespace of its own would otherwise take :0 every time
    and share its socket path and compiled keymap file with every other such server."""
    for number in range(FIRST_TEST_DISPLAY, FIRST_TEST_DISPLAY + 1000):
        lock = _lock_path(number)
        try:
            # Read-only: another user's file in /tmp may be locked but not created anew.
            fd = os.open(lock, os.O_RDONLY)
        except FileNotFoundError:
            try:
                fd = os.open(lock, os.O_RDONLY | os.O_CREAT | os.O_EXCL, 0o444)
            except OSError:
                continue
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            os.close(fd)
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                continue
            raise
        if not _still_named(fd, lock):
            os.close(fd)
            continue
        sock = "/tmp/.X11-unix/X%d" % number
        if os.path.exists("/tmp/.X%d-lock" % number) or _answers(sock) or _answers("\0" + sock):
            release_display(number, fd)
            continue
        return number, fd
    raise StepFailed("no free display number")


def end_children(children, grace):
    """Ends the processes that a run started, newest first: each is asked to end and is killed
    when it has not within grace seconds."""
    for child in reversed(children):
        if child.poll() is None:
            child.terminate()
            try:
                child.wait(grace)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()


def release_display(number, fd=None):
    """Lets the number go and removes its lock file, so that nothing is left in /tmp. Without
    the holding file (a server that inherited it has ended), the lock is taken first; a number
    that someone else holds by then stays theirs."""
    lock = _lock_path(number)
    if fd is None:
        try:
            fd = os.open(lock, os.O_RDONLY)
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            if fd is not None:
                os.close(fd)
            return
        if not _still_named(fd, lock):
            os.close(fd)
            return
    try:
        os.unlink(lock)
    except OSError:
        pass
    os.close(fd)


def install(build, env=None):
    """cmake --install of the build tree; what it prints. The install notes what it wrote in the
    build tree's install_manifest.txt, which then goes back to the tree's owner: run as root, it
    would otherwise be root's in the user's tree."""
    out = run(["cmake", "--install", build], env=env)
    manifest = os.path.join(build, "install_manifest.txt")
    if os.path.exists(manifest):
        owner = os.stat(build)
        os.chown(manifest, owner.st_uid, owner.st_gid)
    return out


def run(cmd, check=True, env=None, quiet=False):
    result = subprocess.run(cmd, shell=isinstance(cmd, str), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if check and result.returncode != 0:
        raise StepFailed("%s: %s" % (cmd, result.stdout.strip()))
    return result.stdout


# Every wait returns as soon as its condition holds; the time-outs are stretched by the test
# time factor that ctest hands down (NEVRA_TEST_TIME_SCALE), for a machine that runs the other
# suites beside this one on few cores; run by hand, as for the demonstration, by 3.
SLACK = max(1.0, float(os.environ.get("NEVRA_TEST_TIME_SCALE") or 3))


# Where the run goes through its steps without boxes of its own to answer, a box that only tells
# something (one button) ends any wait at once, and so does a box whose words the accessibility
# bus does not give once it has stood so for the bus's grace (BUS_GRACE_S): either is what the
# user is looking at, and nothing the run waits for comes while it stands. Each entry names such
# a box, or returns None.
_box_watches = []
# How often the watch looks: each look reads the windows and the accessibility bus.
BOX_LOOK_S = 1.0
# How long a box may stand before the accessibility bus shows its words, after which the user
# goes by what they see.
BUS_GRACE_S = 5 * SLACK


class Box:
    """One box of a program as the run sees it: from X its window, title and size; from the
    accessibility bus its texts and named buttons (read: whether the bus gives any of its words);
    from the screen where its one highlighted button lies (None where that was not looked at or
    there is no such button)."""

    def __init__(self, program, window, title, size, texts=(), buttons=(), read=True, highlighted=None):
        self.program, self.window, self.title, self.size = program, window, title, size
        self.texts, self.buttons, self.read, self.highlighted = list(texts), list(buttons), read, highlighted

    def words(self):
        """What the box says, as a user reads it; where the bus gives none of it, its size and title."""
        if not self.read:
            return "%stitled “%s” (the accessibility bus gives none of its words)" % (
                "of %dx%d " % self.size if self.size else "", self.title)
        return "%s%s%s" % ("“%s”" % " / ".join(self.texts) if self.texts else "titled “%s”" % self.title,
                           " " if self.buttons else "", " ".join("[%s]" % b for b in self.buttons))


class Sight:
    """A box of the product that the run knows by sight where the bus gives none of its words: the
    program that shows it, its title, its form's size (the window may be wider and taller by a
    shadow's margin on each side), and the button its one highlighted button is."""

    def __init__(self, program, title, size, margin, button):
        self.program, self.title, self.size, self.margin, self.button = program, title, size, margin, button


# The assistant's exit box: its form (302x170, titled Tavlio助手) with 退出 highlighted; with
# window shadows, up to 20 pixels more on each side.
EXIT_BOX = Sight("Tavlio", "Tavlio助手", (302, 170), 20, "退出")
SIGHTS = (EXIT_BOX,)


def tells_only(box):
    """The box only tells something: the bus names its one button, the answer is not the run's."""
    return box.read and len(box.buttons) == 1


def unread(box):
    return not box.read


def stood_unread(box, since, now):
    """The box has shown none of its words on the bus for the bus's whole grace."""
    return unread(box) and since is not None and now - since >= BUS_GRACE_S


def stops_waits(box, since, now):
    """A wait of the run ends at this box (unread since since, now being now)."""
    return tells_only(box) or stood_unread(box, since, now)


def fits_sight(box, sight):
    """The box is, by what the eye sees, the sight's: its program, its title, a size between its
    form's and that with the shadow's margins, and one highlighted button."""
    if box.program != sight.program or box.title != sight.title or box.size is None:
        return False
    return all(form <= got <= form + 2 * sight.margin for form, got in zip(sight.size, box.size)) and \
        box.highlighted is not None


def known_by_sight(box, name):
    """The sight whose highlighted button is name that the box fits, or None."""
    return next((sight for sight in SIGHTS if sight.button == name and fits_sight(box, sight)), None)


# A wait looks again soon at first, then less and less often, at most this far apart: most looks
# ask the programs for their widgets over the accessibility bus, which costs them, the bus and the
# run processor time that a long wait on a busy machine would take from the very programs it
# waits for.
WAIT_LOOK_MAX_S = 0.25


def wait_for(cond, timeout, what, every=0.05):
    """cond's first true value, looked at every so many seconds at first and then less often (up
    to WAIT_LOOK_MAX_S); a box of the watched programs (boxes_end_waits) or the time ends the wait
    with StepFailed."""
    deadline = time.monotonic() + timeout * SLACK
    looked = time.monotonic()
    pause = every
    while True:
        value = cond()
        if value:
            return value
        if _box_watches and time.monotonic() - looked >= BOX_LOOK_S:
            box = _box_watches[-1]()
            looked = time.monotonic()
            if box:
                # The box may be what the step waits for.
                value = cond()
                if value:
                    return value
                raise StepFailed("stopped: %s, where it waited for %s" % (box, what))
        if time.monotonic() > deadline:
            raise StepFailed("timed out: " + what)
        time.sleep(pause)
        pause = max(every, min(pause * 1.5, WAIT_LOOK_MAX_S))


@contextlib.contextmanager
def boxes_end_waits(user, programs):
    """Within it, a box of the programs (a callable that gives their process ids) that only tells
    something, or whose words the bus does not give, ends the run's waits with what can be read of
    it."""
    unread_since = {}  # the boxes whose words the bus has not given, since when
    _box_watches.append(lambda: user.stopping_box(programs(), unread_since))
    try:
        yield
    finally:
        _box_watches.pop()


# ---------------------------------------------------------------------------------------------
# Entering the namespaces
# ---------------------------------------------------------------------------------------------

MS_BIND = 0x1000
MS_REC = 0x4000


def is_below(path, folder):
    return os.path.commonpath([path, folder]) == folder


def mask(folders, keep):
    """Lays an empty tmpfs over each of the folders, inside the mount namespace; the folders of
    keep (the checkout and the build tree) that lie below one of them stay where they are, since
    the run reads from them after the masks are on: the checkout may well be in the home folder."""
    libc = ctypes.CDLL(None, use_errno=True)
    keep = [os.path.realpath(k) for k in keep]
    # A folder below another kept one comes along with it.
    keep = [k for k in keep if not any(other != k and is_below(k, other) for other in keep)]
    held = [(k, os.open(k, os.O_PATH | os.O_DIRECTORY)) for k in keep
            if any(is_below(k, os.path.realpath(f)) for f in folders)]
    try:
        for folder in folders:
            run(["mount", "-t", "tmpfs", "-o", "mode=0755", "none", folder])
        for path, fd in held:
            # The open folder still reaches what the tmpfs now hides.
            os.makedirs(path, exist_ok=True)
            if libc.mount(("/proc/self/fd/%d" % fd).encode(), path.encode(), None, MS_BIND | MS_REC, None) != 0:
                raise StepFailed("cannot keep %s below the masked folders: %s"
                                 % (path, os.strerror(ctypes.get_errno())))
    finally:
        for _, fd in held:
            os.close(fd)


def enter_namespaces(argv, pass_fds=(), keep_ids=(), stderr=None, own_session=False):
    """Runs this program again inside new user, network, mount and process namespaces, under a
    private system bus. A shell is the namespace's first process: it reaps the orphans. Run by
    root, the user and group ids of keep_ids (the owners of the checkout and the build tree) stay
    themselves inside: root there may then enter their folders, even below a home folder that only
    its user may enter, as it may not those of anyone else. With own_session, the namespaces'
    processes are out of reach of the terminal's Ctrl-C (wait_handing_on passes it on), and go
    with the process that made them."""
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "-rnmpf", "--mount-proc", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        print("cannot make user, network, mount and process namespaces here")
        return 77
    inner = [PYTHON, os.path.abspath(__file__), "--inner"] + argv
    bus = os.path.join(SOURCE, "tests", "support", "with-system-bus.sh")
    namespaces = ["-nmpf", "--mount-proc", "--propagation", "private"] + \
        (["--kill-child"] if own_session else []) + ["/bin/bash", "-c", '"$@"; exit $?', "pid1", bus] + inner
    if os.geteuid() != 0:
        child = subprocess.Popen(["unshare", "-r"] + namespaces, pass_fds=pass_fds, stderr=stderr,
                                 start_new_session=own_session, preexec_fn=_go_with_parent if own_session else None)
        return wait_handing_on(child)
    # unshare maps one id by itself; more take the maps written from outside before the rest of
    # the namespaces are made.
    go_read, go_write = os.pipe()
    child = subprocess.Popen(["unshare", "-U", "/bin/bash", "-c",
                              'read -r _ <&%d && exec unshare "$@" %d<&-' % (go_read, go_read), "user"] + namespaces,
                             pass_fds=(go_read,) + tuple(pass_fds), stderr=stderr, start_new_session=own_session,
                             preexec_fn=_go_with_parent if own_session else None)
    os.close(go_read)
    try:
        own = os.readlink("/proc/self/ns/user")
        wait_for(lambda: child.poll() is not None or os.readlink("/proc/%d/ns/user" % child.pid) != own, 10,
                 "a user namespace")
        for kind, index in (("uid", 0), ("gid", 1)):
            ids = sorted({0} | {ids[index] for ids in keep_ids})
            with open("/proc/%d/%s_map" % (child.pid, kind), "w") as f:
                f.write("".join("%d %d 1\n" % (i, i) for i in ids))
        os.write(go_write, b"go\n")
    except (OSError, StepFailed) as err:
        print("cannot map the user namespace's ids: %s" % err)
    finally:
        os.close(go_write)
    return wait_handing_on(child)


# The pipe to what outlives the demonstration's run however it ends (scripts/run.sh keeps it): it
# takes down each session named to it, and the folder, unless the run says it is done.
_holder = {"fd": None}


def tell_holder(line):
    if _holder["fd"] is None:
        return
    try:
        os.write(_holder["fd"], (line + "\n").encode())
    except OSError:  # the holder is gone: nothing more can be done for it
        pass


def _go_with_parent():
    """In the child before it runs unshare: it is killed when the run that made it ends, however
    that ends (unshare's --kill-child then takes the namespaces down). Run as root, unshare's second
    start gains the namespace's rights, which clears that signal: the holder, told of the session
    before anything of it runs, ends it then."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    tell_holder("session %d" % os.getpid())


# The terminal's Ctrl-C, asked of the run while its namespaces run: handed on to the run inside
# them as SIGUSR1 once it takes that signal (before, the signal would end it on the spot).
_interrupt_asked = []


def ask_interrupt(signum, frame):
    _interrupt_asked.append(signum)


def wait_handing_on(child):
    """Waits for the namespaces' first process; a Ctrl-C meanwhile goes to the run inside them
    (the one process there that takes it), which ends as the user's Enter ends it."""
    handed = False
    while True:
        try:
            return child.wait(0.1)
        except subprocess.TimeoutExpired:
            pass
        if not _interrupt_asked or handed:
            continue
        for pid in descendant_pids(child.pid):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    args = f.read().split(b"\0")
                with open("/proc/%d/status" % pid) as f:
                    caught = int(next(l for l in f if l.startswith("SigCgt:")).split()[1], 16)
                if args[:3] == [PYTHON.encode(), os.path.abspath(__file__).encode(), b"--inner"] and \
                        caught & (1 << (signal.SIGUSR1 - 1)):
                    os.kill(pid, signal.SIGUSR1)
                    handed = True
            except (OSError, StopIteration):
                pass


def descendant_pids(pid):
    """The processes below pid."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                children.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
        except (OSError, IndexError):
            continue
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def display_cookie(display):
    """The entries of the X cookie file (XAUTHORITY, or ~/.Xauthority) that serve the display, as
    the file holds them, or None. Read here, before the namespaces: inside them the file, a 0600
    file of its user, often below /run/user, is out of reach."""
    number = display.rpartition(":")[2].split(".")[0]
    path = os.environ.get("XAUTHORITY") or os.path.join(os.environ.get("HOME", "/"), ".Xauthority")
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as err:
        print("no X cookie read from %s (%s): the display must let root in without one" % (path, err.strerror))
        return None
    # Entries: a 16-bit family, then address, display number, method and key, each a 16-bit
    # length and its bytes. An entry without a number serves every display.
    kept, at = b"", 0
    while at + 2 <= len(data):
        start, at = at, at + 2
        fields = []
        for _ in range(4):
            length = int.from_bytes(data[at:at + 2], "big")
            fields.append(data[at + 2:at + 2 + length])
            at += 2 + length
        if at > len(data):
            break
        if fields[1] in (b"", number.encode()):
            kept += data[start:at]
    return kept or None


def display_refused(said):
    """Whether Xlib's words say that a server turned the client away, as against none answering."""
    return any(words in said for words in ("Authorization required", "No protocol specified",
                                           "Invalid MIT-MAGIC-COOKIE-1"))


# ---------------------------------------------------------------------------------------------
# The machine
# ---------------------------------------------------------------------------------------------

class Machine:
    """The PC inside the namespaces: install tree, fake hardware, display, buses."""

    def __init__(self, build, demo, shots):
        self.build = build
        self.demo = demo
        self.shots = shots
        self.own_display = False
        self.display_lock = None
        self.display_number = None
        self.children = []
        self.env = {}
        self.home = pwd.getpwuid(os.getuid()).pw_dir
        self.phone = None
        self.launcher = None
        self.qr = ""
        # The user's X cookie for the display, handed in from outside the namespaces.
        self.cookie = None
        # The passphrases and keys of the later casts' hotspots, for the search for left secrets.
        self.secrets = []

    def set_up(self):
        # The launcher hands the daemon the home folder of the user database, not $HOME: the
        # user's home gets a fresh tmpfs too.
        bus_socket = os.environ["DBUS_SYSTEM_BUS_ADDRESS"].split("unix:path=", 1)[1]
        # The file outside is out of reach in here; only the copy below serves.
        os.environ.pop("XAUTHORITY", None)
        mask(("/opt", "/run", "/usr/local/sbin", self.home), (SOURCE, self.build, self.shots))
        if os.path.isdir("/etc/NetworkManager"):
            run(["mount", "-t", "tmpfs", "none", "/etc/NetworkManager"])
        os.chmod(self.home, 0o700)
        os.makedirs(WORK, mode=0o700)
        # The programs' runtime folder goes with the run; without one, Qt makes /tmp/runtime-root.
        os.makedirs(WORK + "/runtime", mode=0o700)
        self.env["XDG_RUNTIME_DIR"] = WORK + "/runtime"
        # The private bus where the system bus is looked for: the daemon gets no bus address
        # from its launcher.
        os.makedirs("/run/dbus")
        open("/run/dbus/system_bus_socket", "w").close()
        run(["mount", "--bind", bus_socket, "/run/dbus/system_bus_socket"])
        # From here on the bus is reached only there, in the namespace's own /run, which goes with
        # it however the run ends: the folder its script made in /tmp goes now, not only at the
        # script's end, which a killed run never reaches.
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/run/dbus/system_bus_socket"
        shutil.rmtree(os.path.dirname(bus_socket), ignore_errors=True)
        if self.cookie is not None:
            with open(WORK + "/Xauthority", "wb") as f:
                f.write(self.cookie)
            self.env["XAUTHORITY"] = WORK + "/Xauthority"
        os.makedirs(WORK + "/state/iw")
        os.makedirs(WORK + "/phone")
        run("ip link set lo up && ip link add wlan0 address a4:5e:60:01:02:03 type veth peer name wlan0p && ip link set wlan0 up")
        self.install()
        self.fake_hardware()
        os.makedirs(self.home + "/Tavlio", mode=0o700)
        os.makedirs(self.home + "/received", mode=0o700)
        # A user who went through the cast window's guide before; the agreement is still to be accepted.
        with open(self.home + "/Tavlio/tavlio.conf", "w") as f:
            f.write("[Pivora]\ndevicename=Study-PC\nfirstFlag=false\nfileStorePath=%s/received\n" % self.home)
        os.chmod(self.home + "/Tavlio/tavlio.conf", 0o600)

    def install(self):
        stage = "/opt/.stage"
        env = dict(os.environ, DESTDIR=stage)
        install(self.build, env)
        os.rename(stage + "/opt/apps", "/opt/apps")
        shutil.rmtree(stage)
        for program in (LAUNCHER, ROOT + "/tavlio/bin/Tavlio", ROOT + "/pivora/bin/Pivora",
                        ROOT + "/pivora/bin/PivoraCore", ROOT + "/pivora/bin/tavliod",
                        ROOT + "/pivora/bin/tavlio_network"):
            if not os.access(program, os.X_OK):
                raise StepFailed("not installed: " + program)
        # The network script behind a stand-in at its install path that can make each of its
        # steps take as long as on a busy machine: every step, or only the verbs named after the
        # number (slow_take_down).
        os.rename(NETWORK_SCRIPT, NETWORK_SCRIPT + ".steps")
        with open(NETWORK_SCRIPT, "w") as f:
            f.write('#!/bin/bash\n{ read -r delay verbs <%s; } 2>/dev/null\n'
                    'slow=yes\n'
                    'if [[ -n $verbs ]]; then slow=; for verb in $verbs; do [[ $1 == "$verb" ]] && slow=yes; done; fi\n'
                    '[[ -n $slow && $delay =~ ^[0-9]+$ ]] && sleep "$delay"\n'
                    'exec %s.steps "$@"\n' % (SLOW_STEPS, NETWORK_SCRIPT))
        os.chmod(NETWORK_SCRIPT, 0o755)

    def fake_hardware(self):
        wifiap = os.path.join(SOURCE, "tests", "wifiap")
        # What the network script finds on its fixed PATH: an iw that makes the hotspot's
        # interface as a veth, the stand-in hostapd, and the Bluetooth and radio tools.
        shutil.copy(os.path.join(wifiap, "nsbin", "iw"), "/usr/local/sbin/iw")
        for tool in ("hostapd", "rfkill", "hciconfig", "hcitool"):
            shutil.copy(os.path.join(wifiap, "fakebin", tool), "/usr/local/sbin/" + tool)
        state = WORK + "/state"
        fixtures = os.path.join(wifiap, "fixtures")
        for fixture, target in (("rfkill-open", "rfkill"), ("dev-wlan0", "iw/dev"),
                                ("info-wlan0", "iw/info-wlan0"), ("phy-5g-new", "iw/phy0"),
                                ("hciconfig-hci0", "hciconfig-hci0")):
            shutil.copy(os.path.join(fixtures, fixture), os.path.join(state, target))
        with open(state + "/ethtool-wlan0", "w") as f:
            f.write("driver: rtl8821cu\nversion: 5.15.0\nfirmware-version: N/A\nbus-info: 1-1:1.0\n")
        self.env["NEVRA_FAKE_STATE"] = state
        # The cast launcher hands the cast window program only what a desktop program needs: the
        # stand-ins on its search path are wrappers that name their state themselves.
        wrappers = WORK + "/fakebin"
        os.makedirs(wrappers)
        for folder in (os.path.join(HERE, "fakebin"), os.path.join(wifiap, "fakebin")):
            for tool in sorted(os.listdir(folder)):
                wrapper = os.path.join(wrappers, tool)
                if not os.path.exists(wrapper):
                    with open(wrapper, "w") as f:
                        # Each start notes the ambient rights it came with: the cast window
                        # program's tools must have none of the launcher's.
                        f.write('#!/bin/sh\necho "%s $(grep ^CapAmb: /proc/self/status)" >>%s\n'
                                'NEVRA_FAKE_STATE=%s exec %s "$@"\n'
                                % (tool, TOOL_RIGHTS, state, os.path.join(folder, tool)))
                    os.chmod(wrapper, 0o755)
        self.env["PATH"] = "%s:%s" % (wrappers, os.environ["PATH"])

    def spawn(self, argv, **kw):
        child = subprocess.Popen(argv, **kw)
        self.children.append(child)
        return child

    def start_display(self):
        if self.demo and os.environ.get("DISPLAY"):
            self.env["DISPLAY"] = os.environ["DISPLAY"]
            self.own_display = False
            said = run(["xdpyinfo"], check=False, env=self.program_env())
            if display_refused(said):
                raise StepFailed("the X display %s does not let the demonstration in (%s): run it from a terminal "
                                 "of your desktop session with sudo, which keeps DISPLAY and XAUTHORITY, or let "
                                 "root in with: xhost +si:localuser:root" % (self.env["DISPLAY"],
                                                                             said.strip().splitlines()[0]))
        else:
            number, self.display_lock = reserve_display()
            self.display_number = number
            # What the X server and the window manager say, for the report of a failed run.
            display_log = open(WORK + "/display.log", "w")
            read_end, write_end = os.pipe()
            # -noreset: the server would reset whenever its last client leaves and turn away a
            # client that connects meanwhile (openbox, while a probe of the display ends).
            self.spawn(["Xvfb", ":%d" % number, "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp",
                        "-screen", "0", "%dx%dx24" % SCREEN], pass_fds=(write_end,),
                       stdout=display_log, stderr=display_log)
            os.close(write_end)
            # The server writes its number once it takes clients.
            ready = b""
            while not ready.endswith(b"\n"):
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise StepFailed("Xvfb did not start")
                ready += chunk
            os.close(read_end)
            self.env["DISPLAY"] = ":%d" % number
            self.spawn(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=self.env["DISPLAY"]),
                       stdout=display_log, stderr=display_log)
            display_log.close()
            self.own_display = True
        # A session bus of our own: the desktop's accessibility bus is reached through it.
        # What it and the accessibility bus it starts say goes to the run's log, not to the terminal.
        with open(os.path.join(self.shots, BUS_LOG), "a") as said:
            # Its socket in the runtime folder, which goes with the namespaces, not in /tmp.
            session = self.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                  "--address=unix:dir=" + self.env["XDG_RUNTIME_DIR"]],
                                 stdout=subprocess.PIPE, stderr=said, text=True, env=dict(os.environ, **self.env))
        self.env["DBUS_SESSION_BUS_ADDRESS"] = session.stdout.readline().strip()
        wait_for(lambda: run(["xdpyinfo"], check=False, env=self.program_env()).startswith("name of display"),
                 20, "the X display")

    def program_env(self):
        env = dict(os.environ)
        env.update(self.env)
        env["HOME"] = self.home
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        env.pop("QT_QPA_PLATFORM", None)
        env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % os.path.join(
            SOURCE, "tests", "assistant", "lsan.supp")
        env["ASAN_OPTIONS"] = "detect_leaks=0:strict_string_checks=0"
        return env

    def stop_children(self):
        end_children(self.children, 5)
        if self.display_lock is not None:
            release_display(self.display_number, self.display_lock)
            self.display_lock = None


# ---------------------------------------------------------------------------------------------
# The user at the desktop
# ---------------------------------------------------------------------------------------------

def move_window(env, window, x, y):
    """Moves the window until it stands at x, y (a move puts the window manager's frame at the
    place asked, the window inside it), as far as the window manager lets it. Where it stands."""
    asked = (x, y)
    now = None
    for _ in range(3):
        run(["timeout", "2", "xdotool", "windowmove", "--sync", window, str(asked[0]), str(asked[1])], check=False,
            env=env)
        values = dict(line.split("=", 1) for line in run(["xdotool", "getwindowgeometry", "--shell", window],
                                                           check=False, env=env).split() if "=" in line)
        if "X" not in values or "Y" not in values:
            return None
        now = (int(values["X"]), int(values["Y"]))
        if now == (x, y):
            break
        asked = (asked[0] + x - now[0], asked[1] + y - now[1])
    return now


def moved(widget, offset):
    """The widget as it lies offset (dx, dy) from where the accessibility bus shows it."""
    import a11y
    if offset == (0, 0):
        return widget
    return a11y.Widget(widget.name, widget.role, (widget.x + offset[0], widget.y + offset[1], widget.width,
                                                  widget.height), widget.states)


class User:
    def __init__(self, machine, shots):
        import a11y
        self.machine = machine
        self.env = machine.program_env()
        self.desktop = a11y.Desktop(self.env["DBUS_SESSION_BUS_ADDRESS"])
        self.shots = shots
        # As on a desktop whose accessibility is up before its programs: the bus's address is on
        # the root window. Qt takes it from there when it starts; a Qt program started before it
        # is there asks the session bus instead and puts its objects on the accessibility bus
        # before it is connected to it, so that they never reach it.
        # Each look is bounded, and a desktop that never gets there is used as it is.
        try:
            wait_for(lambda: "AT_SPI_BUS(" in run(["timeout", "5", "xprop", "-root", "AT_SPI_BUS"], check=False,
                                                  env=self.env),
                     30, "the accessibility bus's address on the root window")
        except StepFailed:
            print("the accessibility bus's address never reached the root window")

    def xdotool(self, *args):
        return run(["xdotool"] + [str(a) for a in args], env=self.env)

    def click_at(self, x, y):
        self.point_at(x, y)
        self.xdotool("click", 1)

    def point_at(self, x, y):
        """Moves the pointer onto the point; the window there: xdotool's guess at the program's
        own, which may be the window manager's frame around it."""
        # A move that --sync waits for must move: onto the point from beside it (a pointer
        # already there would make it wait long).
        self.xdotool("mousemove", x + 1, y + 1, "mousemove", "--sync", x, y)
        values = dict(line.split("=", 1) for line in self.xdotool("getmouselocation", "--shell").split()
                      if "=" in line)
        return values.get("WINDOW")

    def click_on(self, pid, x, y, what, within=None):
        """Clicks the point in the program's window as a user does: that window first comes to the
        front (another window over it, the mirror window over the assistant, would take the click),
        and the click goes only where the point belongs to it; with within, only where it belongs
        to that window (not its transparent margin, where the press goes to the window beneath)."""
        # An open menu of the program holds the pointer: the click would only close it.
        self.close_menus(pid)
        screen = self.screen_size()
        own = self.windows(pid) if within is None else [within]
        # The program's windows that the window manager stacks and that hold the point, the
        # topmost last.
        holders = [w for w in self.stacking() if w in own
                   and (lambda g: g is not None and g[0] <= x < g[0] + g[2] and g[1] <= y < g[1] + g[3])(
                       self.window_geometry(w))]
        shape = self.window_geometry(holders[-1]) if holders else None
        if not (0 <= x < screen[0] and 0 <= y < screen[1]) and shape is not None and \
                shape[2] <= screen[0] and shape[3] <= screen[1]:
            # A window the user dragged partly off the screen comes back into view first.
            self.into_view(holders[-1])
            now = self.window_geometry(holders[-1])
            if now is not None and now[:2] != shape[:2]:
                x, y = x + now[0] - shape[0], y + now[1] - shape[1]
                return self.click_on(pid, x, y, what, within)
        if not (0 <= x < screen[0] and 0 <= y < screen[1]):
            raise OutOfReach("the screen (%dx%d) is smaller than the window of %s%s: %s lies beyond it at %d,%d" % (
                screen + (program_name(pid), " (%dx%d at %d,%d)" % (shape[2], shape[3], shape[0], shape[1])
                                              if shape else "", what, x, y)))
        if not holders:
            raise StepFailed("%s at %d,%d is in no window of %s" % (what, x, y, program_name(pid)))
        window = holders[-1]
        # The point belongs to the program where the window there is one of its own, or the
        # window manager's frame around one.
        mine = set(own) | {self.top_level(w) for w in own}

        def on_top():
            if self.point_at(x, y) in mine:
                return True
            run(["xdotool", "windowactivate", window], check=False, env=self.env)
            run(["xdotool", "windowraise", window], check=False, env=self.env)
            return False
        try:
            wait_for(on_top, 10, "the window of %s to come to the front" % program_name(pid))
        except StepFailed:
            raise StepFailed("%s at %d,%d: the point belongs to window %s, not to a window of %s (%s)" % (
                what, x, y, self.point_at(x, y), program_name(pid), ", ".join(sorted(own))))
        self.xdotool("click", 1)

    def close_menus(self, pid):
        """Closes the program's open menus with Escape, as a user does before a click elsewhere."""
        for _ in range(3):
            if not self.menus(pid):
                return
            self.xdotool("key", "--clearmodifiers", "Escape")
            try:
                wait_for(lambda: not self.menus(pid), 2, "the menu closed")
            except StepFailed:
                pass

    def top_level(self, window):
        """The window's ancestor right below the root window (the window manager's frame around
        it, or the window itself)."""
        while True:
            out = run(["xwininfo", "-id", window, "-tree"], check=False, env=self.env)
            ids = {line.split(":", 1)[0].strip(): line.split(":", 1)[1].split()[0]
                   for line in out.splitlines() if line.strip().startswith(("Root window id:", "Parent window id:"))}
            parent, root = ids.get("Parent window id"), ids.get("Root window id")
            if parent is None or parent == root:
                return window
            window = str(int(parent, 16))

    def stacking(self):
        """The managed windows from the bottom to the top, as the window manager stacks them."""
        out = run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], check=False, env=self.env)
        return [str(int(w, 16)) for w in out.partition("#")[2].replace(",", " ").split()]

    def widget(self, pid, timeout=30, **what):
        return wait_for(lambda: self.desktop.find(pid, **what), timeout, "a widget %r of %d on screen" % (what, pid))

    def click(self, pid, timeout=30, **what):
        widget = self.widget(pid, timeout, **what)
        self.click_on(pid, *widget.centre(), widget.name or widget.role)
        return widget

    def gone(self, pid, timeout=30, **what):
        wait_for(lambda: self.desktop.find(pid, **what) is None, timeout, "%r gone" % (what,))

    def grab(self, x, y, width, height):
        """The screen's pixels in this rectangle (without the pointer), as rows of RGB bytes."""
        raw = xgrab.grab(self.env, x, y, width, height)
        return [raw[row * width * 3:(row + 1) * width * 3] for row in range(height)]

    def save_look(self, name, folder):
        """The whole screen as a PPM picture, for a tool that reads the screen; its path. Unlike a
        screenshot it costs no encoding, made as often as the run looks."""
        width, height = self.screen_size()
        path = os.path.join(folder, name + ".ppm")
        with open(path, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (width, height))
            f.write(xgrab.grab(self.env, 0, 0, width, height))
        return path

    def save_shot(self, name, folder=None):
        """A screenshot of the whole screen as PNG; its path."""
        path = os.path.join(folder or self.shots, name + ".png")
        run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "%dx%d" % self.screen_size(),
             "-i", self.env["DISPLAY"], "-frames:v", "1", path], env=self.env)
        return path

    def minimised(self, pid):
        """The program's windows that the window manager keeps minimised (xdotool's search for
        visible windows leaves them out)."""
        out = subprocess.run(["xdotool", "search", "--pid", str(pid)], env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout
        return [w for w in out.split() if w.isdigit() and "Iconic" in run(["xprop", "-id", w, "WM_STATE"],
                                                                             check=False, env=self.env)]

    def windows(self, pid):
        """The program's visible windows. Only xdotool's output: a window that closes during the
        search makes it print an X error on stderr, which is no window id."""
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        return [w for w in out.split() if w.isdigit()]

    def menus(self, pid):
        """The program's open pop-up windows (its menus): windows the window manager leaves alone,
        which hold the keyboard while they are open."""
        return [w for w in self.windows(pid)
                if "Override Redirect State: yes" in run(["xwininfo", "-id", w], check=False, env=self.env)]

    def boxes(self, pid):
        """The program's open boxes and dialogs, the topmost last, whatever they say and in
        whatever language: its windows marked modal that stand for another window (a main window
        may be marked modal as well, but stands for none)."""
        own = set(self.windows(pid))
        found = []
        for window in self.stacking():
            if window in own:
                said = run(["xprop", "-id", window, "WM_TRANSIENT_FOR", "_NET_WM_STATE"], check=False, env=self.env)
                if "WM_TRANSIENT_FOR(WINDOW)" in said and "_NET_WM_STATE_MODAL" in said:
                    found.append(window)
        return found

    def window_widgets(self, pid, window):
        """The window of the program as the accessibility bus shows it and the widgets it holds,
        each where it lies on the screen: the one of its windows there that lies where the X
        window does, or else the one of the X window's size; (None, []) if none does."""
        top, place, offset = self.accessible_window(pid, window)
        if top is None:
            return None, []
        return moved(top, offset), [moved(w, offset) for w in self.desktop.window_widgets(place)]

    def accessible_window(self, pid, window):
        """The program's window on the accessibility bus that lies where the X window does, where to
        read its widgets, and how far they lie from where the bus shows them; (None, None, None) if
        none does. A window just made may show on the bus at its first place, before the window
        manager put it where it stands, and keep that place there: the one window there of the X
        window's size is taken then, its widgets moved by as much as the window."""
        shape = self.window_geometry(window)
        if shape is None:
            return None, None, None

        def shared(a, b):
            """The share of the two rectangles' union that they have in common."""
            w = min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0])
            h = min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1])
            common = max(w, 0) * max(h, 0)
            return common / float(a[2] * a[3] + b[2] * b[3] - common or 1)
        tops = self.desktop.windows(pid)
        best = max(tops, default=None,
                   key=lambda found: shared(shape, (found[0].x, found[0].y, found[0].width, found[0].height)))
        if best is not None and shared(shape, (best[0].x, best[0].y, best[0].width, best[0].height)) >= 0.5:
            return best[0], best[1], (0, 0)
        # Where none lies there: the one window of the X window's size (a main window of the same
        # size would be a second, and then which is which is not known).
        sized = [found for found in tops if abs(found[0].width - shape[2]) <= 2 and abs(found[0].height - shape[3]) <= 2]
        if len(sized) == 1:
            return sized[0][0], sized[0][1], (shape[0] - sized[0][0].x, shape[1] - sized[0][0].y)
        return None, None, None

    def box(self, pid, window, look=False):
        """The box as a record (Box): what X and the accessibility bus tell of it; with look, also
        where its one highlighted button lies on the screen."""
        top, widgets = self.window_widgets(pid, window)
        texts = [" / ".join(l.strip() for l in w.name.splitlines() if l.strip()) for w in widgets
                 if w.role == "label" and w.name.strip()]
        buttons = [w.name for w in widgets if w.role == "push button" and w.name]
        title = top.name if top is not None and top.name else run(["xdotool", "getwindowname", window], check=False,
                                                                   env=self.env).strip()
        shape = self.window_geometry(window)
        return Box(program_name(pid), window, title, shape[2:] if shape else None, texts, buttons, bool(widgets),
                   self.highlighted_button(window) if look else None)

    def box_words(self, pid, window):
        """What the box says, as a user reads it: its texts and its buttons. Where the accessibility
        bus gives none of them, what X tells of it: its size and title."""
        return self.box(pid, window).words()

    def stopping_box(self, pids, unread_since, now=None):
        """Words on the first box of the programs at which the run's waits end (stops_waits), or
        None; unread_since keeps since when each box has shown none of its words on the bus."""
        now = time.monotonic() if now is None else now
        for pid in pids:
            if pid is None:
                continue
            for window in self.boxes(pid):
                box = self.box(pid, window)
                since = unread_since.setdefault(window, now) if unread(box) else unread_since.pop(window, None)
                if stops_waits(box, since, now):
                    return "%s shows a box %s" % (program_name(pid), box.words())
        return None

    def shown_boxes(self, pids):
        """Words on every box of the programs, or None."""
        said = ["%s shows a box %s" % (program_name(pid), self.box_words(pid, window))
                for pid in pids if pid is not None for window in self.boxes(pid)]
        return "; ".join(said) or None

    def click_in_box(self, pid, name, settle=True):
        """Clicks the button of this name (whatever role the bus gives it: a checkable one shows as
        a check box) in the program's topmost box that has one, the box first moved into view
        where part of it lies beyond the screen. A box just made may show on the accessibility bus
        at its first place, before the window manager put it where it shows (its buttons then seem
        to lie at the screen's corner, on the window beneath): the button is taken where the bus
        shows it inside the box's window, as far from the window's corner as the bus shows it
        from its own, and clicked only where the point is the box's. Where the bus shows no such
        button for a while, the user clicks the one they see: the box's one highlighted button.
        A click the box did not take (it stays) is made again; without settle, the first click the
        box's window took ends it (a program that works through its exit before it takes the box
        down keeps it up meanwhile)."""
        def inside(widget, shape):
            x, y = widget.centre()
            return shape is not None and shape[0] <= x < shape[0] + shape[2] and shape[1] <= y < shape[1] + shape[3]

        taken = []  # the box last clicked
        unread = {}  # since when each box has shown no such button on the bus

        def clicked():
            if taken and taken[-1] not in self.windows(pid):
                return True  # the box went after all, later than the wait below
            for window in reversed(self.boxes(pid)):
                self.into_view(window)
                shape = self.window_geometry(window)
                _, widgets = self.window_widgets(pid, window)
                button = next((w for w in widgets + self.desktop.widgets(pid)
                               if w.name == name and w.width > 0 and w.height > 0 and inside(w, shape)), None)
                what = name
                if button is not None:
                    point = button.centre()
                else:
                    # A box the run knows by sight is answered at once; any other once the bus
                    # has had its grace.
                    first = unread.setdefault(window, time.monotonic())
                    box = self.box(pid, window, look=True)
                    point = box.highlighted if known_by_sight(box, name) or \
                        time.monotonic() - first >= BUS_GRACE_S else None
                    if point is None:
                        continue
                    what = "%s (the box's highlighted button: the accessibility bus does not show it)" % name
                try:
                    self.click_on(pid, *point, what, within=window)
                except OutOfReach:
                    raise
                except StepFailed:
                    return False  # the box moved or went meanwhile: read again
                taken.append(window)
                if not settle:
                    return True
                try:
                    wait_for(lambda: window not in self.windows(pid), 10, "the box gone after %s" % name)
                except StepFailed:
                    return False
                return True
            return False
        wait_for(clicked, 30, "%s in a box of %s" % (name, program_name(pid)))

    def highlighted_button(self, window):
        """Where the box shows its one highlighted button, as the eye finds it: the one patch of a
        strong colour, filled and of a button's shape, that lies whole inside the box's window on
        the screen (a patch cut by the window's edge belongs to a window beneath, seen through its
        margin); None where there is no such patch, or more than one."""
        shape = self.window_geometry(window)
        if shape is None:
            return None
        sw, sh = self.screen_size()
        x0, y0 = max(shape[0], 0), max(shape[1], 0)
        x1, y1 = min(shape[0] + shape[2], sw), min(shape[1] + shape[3], sh)
        if x1 - x0 < 8 or y1 - y0 < 8:
            return None
        rows = self.grab(x0, y0, x1 - x0, y1 - y0)
        step = 2
        width, height = (x1 - x0 + step - 1) // step, (y1 - y0 + step - 1) // step

        def strong(px, py):
            p = rows[py * step][px * step * 3:px * step * 3 + 3]
            return len(p) == 3 and max(p) >= 120 and max(p) - min(p) >= 100
        seen = set()
        patches = []
        for py in range(height):
            for px in range(width):
                if (px, py) in seen or not strong(px, py):
                    continue
                todo, cells = [(px, py)], []
                seen.add((px, py))
                while todo:
                    cx, cy = todo.pop()
                    cells.append((cx, cy))
                    for nx, ny in ((cx + 1, cy), (cx - 1, cy), (cx, cy + 1), (cx, cy - 1)):
                        if 0 <= nx < width and 0 <= ny < height and (nx, ny) not in seen and strong(nx, ny):
                            seen.add((nx, ny))
                            todo.append((nx, ny))
                left, right = min(c[0] for c in cells), max(c[0] for c in cells)
                top, bottom = min(c[1] for c in cells), max(c[1] for c in cells)
                w, h = (right - left + 1) * step, (bottom - top + 1) * step
                cut = left == 0 or top == 0 or right == width - 1 or bottom == height - 1
                filled = len(cells) * step * step >= 0.6 * w * h
                if not cut and filled and 30 <= w <= 300 and 14 <= h <= 60 and w > h:
                    patches.append((x0 + (left + right + 1) * step // 2, y0 + (top + bottom + 1) * step // 2))
        return patches[0] if len(patches) == 1 else None

    def into_view(self, window):
        """Moves a window that lies partly beyond the screen into view, as a user drags it back;
        one larger than the screen goes to its top left corner. Whether it was moved."""
        shape = self.window_geometry(window)
        if shape is None:
            return False
        sw, sh = self.screen_size()
        x = max(0, min(shape[0], sw - shape[2]))
        y = max(0, min(shape[1], sh - shape[3]))
        if (x, y) == shape[:2]:
            return False
        move_window(self.env, window, x, y)
        return True

    def close_box(self, pid, window):
        """Closes the box as a user does, whatever its language, once it is in view: a dialog with
        Escape; where that does not close it (or the box is no dialog), its default button, its
        only button or its own close button (the nameless one in its top strip), where it lies
        on the screen. A box whose buttons the accessibility bus does not show is closed from the
        keyboard: Escape, the window manager's close (Alt+F4), then the box's default (Return)."""
        def gone():
            return window not in self.windows(pid)

        def keys(*names):
            for key in names:
                try:
                    self.activate(window)
                    self.xdotool("key", "--clearmodifiers", key)
                    wait_for(gone, 2, "the box to take %s" % key)
                    return True
                except StepFailed:
                    if gone():
                        return True
            return False
        self.into_view(window)
        top, widgets = self.window_widgets(pid, window)
        if top is None or top.role in ("dialog", "alert", "file chooser"):
            if keys("Escape"):
                return
            top, widgets = self.window_widgets(pid, window)
        sw, sh = self.screen_size()
        buttons = [w for w in widgets if w.role == "push button" and w.width > 0 and w.height > 0
                   and 0 <= w.centre()[0] < sw and 0 <= w.centre()[1] < sh]
        named = [w for w in buttons if w.name]
        nameless = [w for w in buttons if not w.name]
        button = next((w for w in named if w.is_default()), None) or (named[0] if len(named) == 1 else None) or \
            (min(nameless, key=lambda w: (w.y, -w.x)) if nameless else None)
        if button is None:
            # The bus shows no button of it on the screen (on a busy machine they may come after
            # the window, or never): the keyboard closes it as it closes any box.
            keys("Escape", "alt+F4", "Return")
            return
        try:
            self.click_on(pid, *button.centre(), "the button %r of the box" % button.name, within=window)
        except OutOfReach:
            raise
        except StepFailed:
            # The point is not the box's (it has moved since it was read, or gone): the next look
            # reads it again.
            return
        wait_for(gone, 10, "the box gone after its button %r" % button.name)

    def activate(self, window):
        """Gives the window the keyboard, as a click on it in the task bar does."""
        def active():
            if run(["xdotool", "getactivewindow"], check=False, env=self.env).strip() == window:
                return True
            run(["xdotool", "windowactivate", window], check=False, env=self.env)
            return False
        wait_for(active, 5, "the box to take the keyboard")

    def window_geometry(self, window):
        """The window's place and size, or None once it has closed."""
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        if not all(key in values for key in ("X", "Y", "WIDTH", "HEIGHT")):
            return None
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def screen_size(self):
        for line in run(["xdpyinfo"], env=self.env).splitlines():
            if "dimensions:" in line:
                w, h = line.split()[1].split("x")
                return int(w), int(h)
        return SCREEN


# ---------------------------------------------------------------------------------------------
# The phone
# ---------------------------------------------------------------------------------------------

class Phone:
    """The simulated phone (tests/phone, whole-run mode) in a network namespace of its own."""

    def __init__(self, machine, qr, clip, loop, extra=()):
        import json
        import threading
        self.json = json
        self.events = []
        self.lock = threading.Lock()
        self.inbox = WORK + "/phone/inbox"
        os.makedirs(self.inbox, exist_ok=True)
        argv = ["unshare", "-n", PYTHON, os.path.join(SOURCE, "tests", "phone", "simphone.py"), "whole",
                "--qr", qr, "--iface", PHONE_IFACE, "--ap-config", AP_CONFIG, "--clip", clip,
                "--inbox", self.inbox, "--timeout", PHONE_TIMEOUT] + (["--loop"] if loop else []) + \
            list(extra)
        self.child = machine.spawn(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.netns = ""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # The air between the hotspot and the phone: the far end of the hotspot's link moves into
        # the phone's namespace once it has one.
        own = os.readlink("/proc/self/ns/net")
        wait_for(lambda: self._netns() not in ("", own), 10, "the phone's network namespace")
        wait_for(lambda: run(["ip", "link", "show", PHONE_IFACE], check=False).find(PHONE_IFACE) >= 0, 10,
                 "the hotspot's link")
        run(["ip", "link", "set", PHONE_IFACE, "netns", str(self.child.pid)])
        # The phone's namespace outlives the phone, and with it the far end of the hotspot's
        # link: the hotspot's interface then goes only when the hotspot takes it down.
        self.netns = "%s/phone-net-%d" % (WORK, self.child.pid)
        open(self.netns, "w").close()
        run(["mount", "--bind", "/proc/%d/ns/net" % self.child.pid, self.netns])

    def _netns(self):
        try:
            return os.readlink("/proc/%d/ns/net" % self.child.pid)
        except OSError:
            return ""

    def _read(self):
        for line in self.child.stdout:
            try:
                event = self.json.loads(line)
            except ValueError:
                continue
            event["at"] = time.monotonic()
            with self.lock:
                self.events.append(event)

    def seen(self, name, **fields):
        with self.lock:
            for event in self.events:
                if event.get("event") == name and all(event.get(k) == v for k, v in fields.items()):
                    return event
        return None

    def wait(self, name, timeout=30, **fields):
        def check():
            if self.seen("error") is not None:
                raise StepFailed("the phone: %s" % self.seen("error").get("what"))
            return self.seen(name, **fields)
        return wait_for(check, timeout, "the phone's %s event" % name)

    def all(self, name):
        with self.lock:
            return [e for e in self.events if e.get("event") == name]

    def ending(self):
        """Why the phone's run has ended, in a few words: its last error, or how it exited."""
        self.reader.join(5)
        errors = self.all("error")
        return errors[-1].get("what") if errors else exit_words(self.child.poll())

    def count(self, name):
        with self.lock:
            return sum(1 for e in self.events if e.get("event") == name)

    def command(self, line):
        self.child.stdin.write(line + "\n")
        self.child.stdin.flush()

    def end(self):
        if self.child.poll() is None:
            try:
                self.command("quit")
            except OSError:
                pass
            try:
                self.child.wait(5)
            except subprocess.TimeoutExpired:
                self.child.kill()
                self.child.wait()
        if os.path.exists(self.netns):
            run(["umount", self.netns], check=False)
            os.unlink(self.netns)

    def dump(self):
        with self.lock:
            return "\n".join(self.json.dumps(e) for e in self.events)


def quarter_boxes(top, width, height):
    """ffmpeg's drawbox filters for the four coloured quarters of the box (0, top, width, height)."""
    upper = height // 2
    return ",".join("drawbox=x=%d:y=%d:w=%d:h=%d:color=0x%02x%02x%02x:t=fill" % (
        (i % 2) * width // 2, top + (i // 2) * upper, width // 2, height - upper if i // 2 else upper, *c)
        for i, c in enumerate(QUARTERS))


def make_clip(path, seconds):
    """An H.264 clip (Annex B) of the four coloured quarters; the box they fill in the frame."""
    w, h = CLIP_SIZE
    run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=%dx%d:r=20:d=%d" % (w, h, seconds),
         "-vf", quarter_boxes(0, w, h), "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "20",
         "-pix_fmt", "yuv420p", "-f", "h264", path])
    return 0, 0, w, h


def make_moving_clip(path, seconds):
    """The demonstration's clip, which moves: the numbered clip of tests/support, whose strip along
    the top counts the frames, with the four quarters below the strip and a window onto ffmpeg's
    moving test pattern that slides across them. The box the quarters fill in the frame."""
    w, h = CLIP_SIZE
    strip = h // 8
    side = 120
    background = "split[a][b];[b]crop=%d:%d:0:0[c];[a]%s[q];[q][c]overlay=x='mod(t*160,W-%d)':y=%d" % (
        side, side, quarter_boxes(strip, w, h - strip), side, strip + (h - strip - side) // 2)
    fps = 20
    run(["bash", os.path.join(SOURCE, "tests", "support", "numberedclip.sh"), path, str(w), str(h),
         str(seconds * fps), str(fps), "0", str(fps), background])
    return 0, strip, w, h - strip


# ---------------------------------------------------------------------------------------------
# What the screen shows
# ---------------------------------------------------------------------------------------------

def close_to(pixel, colour, tolerance=48):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


# How often the run looks at the screen for the phone's picture or the QR code: each look grabs
# the whole window or screen and scans or decodes it, processor time that the programs making the
# hotspot and starting the cast need on a busy machine.
SCREEN_LOOK_S = 1.0


def find_picture(user, pid):
    """The rectangle on screen where the clip's picture is shown, or None: the bounding box of
    the pixels with one of the quarters' colours in the program's tallest window, once every
    quarter's colour is there (the scan window's own pictures share some of them)."""
    windows = [g for g in (user.window_geometry(w) for w in user.windows(pid)) if g is not None]
    if not windows:
        return None
    wx, wy, width, height = max(windows, key=lambda g: g[3])
    sw, sh = user.screen_size()
    wx, wy = max(wx, 0), max(wy, 0)
    width, height = min(width, sw - wx), min(height, sh - wy)
    rows = user.grab(wx, wy, width, height)
    step = 2
    columns, lines = {}, {}
    seen = [0] * len(QUARTERS)
    for y in range(0, height, step):
        row = rows[y]
        for x in range(0, width, step):
            p = row[x * 3:x * 3 + 3]
            for i, c in enumerate(QUARTERS):
                if close_to(p, c):
                    seen[i] += 1
                    columns[x] = columns.get(x, 0) + 1
                    lines[y] = lines.get(y, 0) + 1
                    break
    if min(seen) < 100:
        return None
    # The picture fills its columns and rows; a window below that shows through the window's
    # transparent margin (an icon of the assistant in one of the colours) fills only a few.
    xs = [x for x, n in columns.items() if n * 4 >= max(columns.values())]
    ys = [y for y, n in lines.items() if n * 4 >= max(lines.values())]
    return wx + min(xs), wy + min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


def picture_matches(user, rect):
    """Compares the shown picture with the clip's frame, cell by cell on an 8 x 8 grid: each cell
    must have the colour of the quarter it lies in. The share of cells that do."""
    x0, y0, w, h = rect
    rows = user.grab(x0, y0, w, h)
    good = 0
    for gy in range(8):
        for gx in range(8):
            px = int((gx + 0.5) * w / 8)
            py = int((gy + 0.5) * h / 8)
            expected = QUARTERS[(1 if gx >= 4 else 0) + (2 if gy >= 4 else 0)]
            if close_to(rows[py][px * 3:px * 3 + 3], expected):
                good += 1
    return good / 64.0


# ---------------------------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------------------------

def exit_words(returncode):
    """A child's exit as a user reads it: subprocess gives a signal's end as its negative number."""
    if returncode is None:
        return "still running"
    if returncode < 0:
        try:
            name = " (%s)" % signal.Signals(-returncode).name
        except ValueError:
            name = ""
        return "killed by signal %d%s" % (-returncode, name)
    return "exit status %d" % returncode


# What the checks said, whole, in a failed run's folder.
CHECKS_LOG = "checks.txt"
# The lines of a failed check's detail that the demonstration shows; the rest is in CHECKS_LOG.
BRIEF_LINES = 3


class Checks:
    """Each check's verdict, on the terminal as it comes. Brief (the demonstration's): a failed
    check's detail shows only its first lines there."""

    def __init__(self, brief=False):
        self.passed = 0
        self.failed = 0
        self.brief = brief
        self.said = []

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            line = "ok: " + name
            print(line, flush=True)
        else:
            self.failed += 1
            line = "FAILED: %s %s" % (name, detail)
            shown = line.strip().splitlines()
            if self.brief and (len(shown) > BRIEF_LINES or any(len(l) > 300 for l in shown)):
                shown = [l[:300] for l in shown[:BRIEF_LINES]] + ["  ... (the rest is in %s)" % CHECKS_LOG]
            print("\n".join(shown), flush=True)
        self.said.append(line)
        return ok


class Timeline:
    def __init__(self):
        self.start = time.monotonic()
        self.marks = []

    def mark(self, name, at=None):
        self.marks.append((name, ((at if at is not None else time.monotonic()) - self.start) * 1000))

    def lines(self):
        return ["%s: %.0f ms" % (name, ms) for name, ms in self.marks]


def qr_fields(qr):
    return dict(part.split(":", 1) for part in qr[len("WIFI:"):].split(";") if ":" in part)


def hotspot_secrets(qr):
    """The hotspot's passphrase and the key that hostapd was given."""
    import hashlib
    fields = qr_fields(qr) if qr else {}
    if "P" not in fields or "S" not in fields:
        return []
    psk = hashlib.pbkdf2_hmac("sha1", fields["P"].encode(), fields["S"].encode(), 4096, 32).hex()
    return [fields["P"], psk]


def program_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "process %d" % pid


def pid_of(name):
    out = run(["pgrep", "-x", name], check=False).split()
    return int(out[0]) if out else None


# What the cast window program's log says where it shows its message in place of the QR code.
QR_FAILED_LOG = "ap create failed"
# The message, painted where the code would be (no widget of its own, so not on the bus).
QR_FAILED_WORDS = "二维码生成失败 / 请关闭重试"


def read_qr(user, timeout=120):
    """The QR code the scan window shows. The message that the cast window program shows in its
    place once the hotspot cannot be made ends the wait at once, with its words."""
    failed_before = cast_log(user.machine).count(QR_FAILED_LOG)

    def decoded():
        if cast_log(user.machine).count(QR_FAILED_LOG) > failed_before:
            raise StepFailed("stopped: PivoraCore shows “%s” in place of the QR code (its log: %s), where it "
                             "waited for a QR code on screen" % (QR_FAILED_WORDS, QR_FAILED_LOG))
        # Kept inside the namespaces: the code carries the hotspot's passphrase.
        path = user.save_look("qr", WORK)
        # One thread for the image library below zbarimg: its worker threads spin-wait, which on
        # a loaded machine turns a read of a second into minutes.
        out = subprocess.run(["zbarimg", "--quiet", "--raw", path], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True,
                             env=dict(os.environ, OMP_NUM_THREADS="1", MAGICK_THREAD_LIMIT="1")).stdout
        return next((line for line in out.splitlines() if line.startswith("WIFI:")), None)
    return wait_for(decoded, timeout, "a QR code on screen", every=SCREEN_LOOK_S)


# The root window's colour while the margins are checked: neither black nor any panel's colour.
ROOT_COLOUR = (0x30, 0x60, 0xa0)


def check_no_black_margins(user, pids, what, checks, secret_on_screen=False):
    """Without a compositing manager (openbox alone) the windows must not keep a shadow margin:
    uncomposited, its transparent pixels show black. Paints the root window a known colour, then
    checks the outer band of every visible window of the programs on a screenshot: no black there,
    and the root's colour beside the windows. Only on the display that this run started: a
    user's display is not painted, and its compositor's shadows darken the band. A failed check
    keeps a screenshot, none while a secret shows (the scan dialog's code carries the hotspot's
    passphrase)."""
    if not user.machine.own_display:
        return
    run(["xsetroot", "-solid", "#%02x%02x%02x" % ROOT_COLOUR], env=user.env)
    sw, sh = user.screen_size()
    shot = user.grab(0, 0, sw, sh)
    band = 4
    black = []
    windows = [g for pid in pids for g in (user.window_geometry(w) for w in user.windows(pid)) if g is not None]
    for x, y, w, h in windows:
        x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + w, sw), min(y + h, sh)
        if x1 - x0 <= 2 * band or y1 - y0 <= 2 * band:
            continue
        ring = [(px, py) for py in list(range(y0, y0 + band)) + list(range(y1 - band, y1)) for px in range(x0, x1)]
        ring += [(px, py) for py in range(y0 + band, y1 - band)
                 for px in list(range(x0, x0 + band)) + list(range(x1 - band, x1))]
        dark = sum(1 for px, py in ring if max(shot[py][px * 3:px * 3 + 3]) < 24)
        if dark > len(ring) // 50:
            black.append("%dx%d+%d+%d: %d of %d pixels black" % (w, h, x, y, dark, len(ring)))
    corner = tuple(shot[0][0:3])
    root_shown = close_to(corner, ROOT_COLOUR, 8)
    shot = ""
    if (black or not root_shown) and secret_on_screen:
        shot = "no screenshot: the code on screen carries the hotspot's passphrase"
    elif black or not root_shown:
        shot = "screenshot " + user.save_shot("margins-" + what.replace(" ", "-"))
    checks.check("%s: no black margin around any window" % what, bool(windows) and not black,
                 "%s; %s" % ("; ".join(black) or "no window", shot))
    checks.check("%s: the root window shows beside the windows" % what, root_shown,
                 "%r at the screen's corner; %s" % (corner, shot))


def scenario(machine, user, checks, timeline, demo):
    env = machine.program_env()
    clip = WORK + "/clip.h264"
    box = make_moving_clip(clip, 30) if demo else make_clip(clip, 4)
    errors = open(WORK + "/programs.log", "w")
    timeline.start = time.monotonic()
    timeline.mark("launcher start")
    machine.launcher = machine.spawn([LAUNCHER], env=env, stdout=errors, stderr=errors)
    tavlio = machine.launcher.pid  # the launcher becomes the assistant

    # The agreement, then the main window's start button.
    user.widget(tavlio, 60, name="我同意以上条款")
    timeline.mark("assistant window")
    user.click(tavlio, name="我同意以上条款")
    user.click(tavlio, name="开始", role="push button")
    user.click(tavlio, name="开始投屏")
    checks.check("daemon runs beside the assistant", pid_of("tavliod") is not None)

    # The cast window shows the QR code; the phone reads it.
    qr = read_qr(user)
    timeline.mark("QR shown")
    core = wait_for(lambda: pid_of("PivoraCore"), 10, "the cast window program")
    check_no_black_margins(user, (tavlio, core), "assistant with the scan dialog", checks, secret_on_screen=True)
    machine.qr = qr
    fields = qr_fields(qr)
    checks.check("QR carries the hotspot", fields.get("T") == "WPA" and len(fields.get("S", "")) == 16
                 and len(fields.get("P", "")) == 8 and fields.get("IP", "").startswith("192.168."), qr)
    checks.check("QR carries the PC's name", fields.get("DeviceName") == "Study-PC", qr)
    phone = machine.phone = Phone(machine, qr, clip, demo)
    joined = phone.wait("joined", 30)
    timeline.mark("phone joined", joined["at"])
    phone.wait("announce", 30)

    # The new-device question: trusted for good, allowed.
    user.click(core, 30, name="信任此设备，下次快捷连接")
    user.click(core, name="允许")
    # The PIN that the scan window shows goes into the phone.
    pin = user.widget(core, 30, match=lambda n: len(n) == 7 and n[3] == " " and (n[:3] + n[4:]).isdigit())
    phone.command("pin " + pin.name.replace(" ", ""))
    paired = phone.wait("paired", 30)
    timeline.mark("paired", paired["at"])
    checks.check("paired by PIN", paired.get("mode") == "pin", str(paired))
    checks.check("cast port accepted", phone.wait("consult", 30).get("result") == 0)

    # The mirror window shows the clip.
    rect = wait_for(lambda: find_picture(user, core), 90, "the phone's picture in the mirror window",
                    every=SCREEN_LOOK_S)
    timeline.mark("first frame painted")
    share = picture_matches(user, rect)
    checks.check("the mirror window shows the clip's frame", share >= 0.9, "%.0f%% of cells" % (share * 100))
    ratio = rect[2] / rect[3]
    checks.check("the picture keeps the phone's proportions", abs(ratio - box[2] / box[3]) < 0.05,
                 "%dx%d" % rect[2:])
    if demo:
        first = user.grab(*rect)
        try:
            moving, why = wait_for(lambda: user.grab(*rect) != first, 10, "the picture to change"), ""
        except StepFailed as failure:
            # A box may have ended the wait rather than its time: the check says which.
            moving, why = False, str(failure)
        checks.check("the mirror window shows the clip moving", moving, why)
    checks.check("the assistant shows casting", user.widget(tavlio, 15, name="结束投屏") is not None)
    with open(TOOL_RIGHTS) as f:
        starts = f.read().splitlines()
    raised = [line for line in starts if not re.fullmatch(r"\S+ CapAmb:\s+0+", line)]
    checks.check("the tools the programs run get no raised right", bool(starts) and not raised,
                 "; ".join(raised[:3]) or "no tool ran")
    # The demonstration's clip has its black number strip along the picture's top edge, which
    # reaches the window's sides.
    if not demo:
        check_no_black_margins(user, (tavlio, core), "mirror window", checks)
    checks.check("the control channel pairs with the code's PIN", phone.wait("control-paired", 30) is not None)
    return phone, core, tavlio, rect


def input_and_heartbeat(user, phone, core, rect, checks, drag_source, machine):
    # The user lets the scan window's success page count down and close, then clicks the picture.
    user.gone(core, 15, match=lambda n: n.startswith("倒计时"))
    before = phone.count("input")
    x, y = rect[0] + rect[2] // 2, rect[1] + rect[3] // 2
    user.click_on(core, x, y, "the picture")
    wait_for(lambda: len([e for e in phone.all("input")[before:] if e["packet"][24:26] == "07"]) >= 2, 15,
             "touch events at the phone")
    # A touch down and up, each at the phone's screen position under the pointer: its centre.
    touches = [bytes.fromhex(e["packet"]) for e in phone.all("input")[before:]]
    points = [(int.from_bytes(t[15:17], "big"), int.from_bytes(t[17:19], "big")) for t in touches
              if len(t) == 20 and t[12] == 7][:2]
    centre = (CLIP_SIZE[0] // 2, CLIP_SIZE[1] // 2)
    checks.check("a click reaches the phone at the point clicked", len(points) == 2 and all(
        abs(px - centre[0]) <= 3 and abs(py - centre[1]) <= 3 for px, py in points),
        "%s, %s" % ([t.hex() for t in touches], points))
    if drag_source:
        files_both_ways(user, machine, phone, core, rect, checks, drag_source)
    # The phone falls silent: the time-out message.
    phone.command("stop-heartbeat")
    phone.wait("heartbeat-stopped", 10)
    box = user.widget(core, 20, name="投屏中断，请检查手机端Tavlio助手是否异常")
    checks.check("the heartbeat time-out message appears", box is not None)
    user.click(core, name="确定")
    # The box's button closes the cast window, and the cast ends with it: a stop button clicked
    # meanwhile could be the start button by the time the click lands.
    wait_for(lambda: pid_of("PivoraCore") is None, 30, "the cast window program's end after the time-out")


def drag_out_of_phone(user, phone, core, rect, sent, options=""):
    """The user presses on the phone's screen, the phone offers the file it holds under the
    finger (with these options of its transfer), and the user drags it out of the window and
    lets go."""
    x, y = rect[0] + rect[2] // 2, rect[1] + rect[3] // 2
    windows = len(user.windows(core))
    pressed = phone.count("input")
    user.xdotool("mousemove", "--sync", x, y, "mousedown", 1)
    # The window takes a file offer as a drag only once it has handled the press, which it
    # shows by sending the touch on.
    wait_for(lambda: phone.count("input") > pressed, 10, "the press at the phone")
    phone.command(("send %s %s" % (sent, options)).strip())
    phone.wait("offered", 10)

    def dragging():
        # The dragged file's picture follows the pointer once the window has taken the drag.
        user.xdotool("mousemove", "--sync", x + 5, y + 5)
        user.xdotool("mousemove", "--sync", x, y)
        return len(user.windows(core)) > windows
    wait_for(dragging, 10, "the drag out of the phone's screen")
    for step in range(1, 6):
        user.xdotool("mousemove", "--sync", x - (x - 20) * step // 5, y - (y - 20) * step // 5)
    user.xdotool("mouseup", 1)


def drop_onto_phone(user, machine, phone, rect, drag_source, dropped, options=""):
    """The phone waits for a file (taking it with these options of its transfer) and the user
    drags one from the desktop onto the picture; the drag's source, to end once done."""
    x, y = rect[0] + rect[2] // 2, rect[1] + rect[3] // 2
    phone.command(("receive " + options).strip())
    source = machine.spawn([drag_source, dropped], env=machine.program_env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    icon = wait_for(lambda: user.windows(source.pid), 20, "the file's icon")
    ix, iy, iw, ih = user.window_geometry(icon[0])
    user.xdotool("mousemove", "--sync", ix + iw // 2, iy + ih // 2, "mousedown", 1)
    for step in range(1, 11):
        user.xdotool("mousemove", "--sync", ix + iw // 2 + (x - ix - iw // 2) * step // 10,
                     iy + ih // 2 + (y - iy - ih // 2) * step // 10)
        time.sleep(0.05)
    user.xdotool("mouseup", 1)
    return source


def files_both_ways(user, machine, phone, core, rect, checks, drag_source):
    # Out of the phone.
    sent = WORK + "/phone/photo.jpg"
    with open(sent, "wb") as f:
        f.write(os.urandom(300000))
    drag_out_of_phone(user, phone, core, rect, sent)
    received = os.path.join(machine.home, "received", "photo.jpg")
    closing = phone.wait("closing", 30)
    checks.check("a file comes out of the phone", closing.get("oper") == "FileTransferFinish" and
                 os.path.exists(received) and open(received, "rb").read() == open(sent, "rb").read(),
                 str(closing))

    # Into the phone: the user drags a file from the desktop onto the picture.
    dropped = WORK + "/report.pdf"
    with open(dropped, "wb") as f:
        f.write(b"%PDF-1.4\n" + os.urandom(200000))
    source = drop_onto_phone(user, machine, phone, rect, drag_source, dropped)
    got = phone.wait("received", 30)
    checks.check("a dropped file reaches the phone", got.get("ok") is True and
                 open(got["path"], "rb").read() == open(dropped, "rb").read(), str(got))
    source.terminate()
    source.wait()


def close_blocking(user, tavlio, core):
    """Closes one window that stands in the way of the assistant, as a user does, whatever its
    language: an open menu of the assistant with Escape, then the topmost box or dialog of the
    assistant or the cast window program (user.close_box). Whether there was one."""
    if user.menus(tavlio):
        # A pop-up that holds the keyboard: Escape closes it.
        user.xdotool("key", "--clearmodifiers", "Escape")
        return True
    for pid in (tavlio, core):
        boxes = user.boxes(pid) if pid is not None else []
        if boxes:
            user.close_box(pid, boxes[-1])
            return True
    return False


def back_to_start(user, tavlio):
    """Brings the assistant back to its start button, from wherever the user left it, as a user
    does: every menu, box or dialog of the two programs closed (close_blocking), a minimised
    window restored from the task bar, another page (the settings, help or about page) left by its
    back arrow, the nameless 40 x 40 button at the page's top left."""
    def at_start():
        if close_blocking(user, tavlio, pid_of("PivoraCore")):
            return False
        hidden = user.minimised(tavlio)
        for window in hidden:
            run(["xdotool", "windowactivate", window], check=False, env=user.env)
        if hidden:
            return False
        widgets = user.desktop.widgets(tavlio)
        shown = {w.name for w in widgets}
        # Once the daemon has ended, a line stands in the start button's place.
        if shown & {"开始投屏", "结束投屏", DAEMON_GONE_WORDS}:
            return True
        arrows = [w for w in widgets if w.role == "push button" and not w.name and (w.width, w.height) == (40, 40)]
        if arrows:
            back = min(arrows, key=lambda w: w.x + w.y)
            user.click_on(tavlio, *back.centre(), "the back arrow")
            # A box that comes up meanwhile holds the page: it is closed on the next round.
            wait_for(lambda: {w.name for w in user.desktop.widgets(tavlio)} != shown or user.boxes(tavlio), 10,
                     "the page behind the back arrow")
        return False
    wait_for(at_start, 60, "the assistant's start button")


def stop_and_exit(user, tavlio, checks=None):
    """Stop, then exit through the assistant's close button and its confirmation."""
    back_to_start(user, tavlio)
    stop = user.desktop.find(tavlio, name="结束投屏")
    if stop is not None:
        user.click_on(tavlio, *stop.centre(), stop.name)
    wait_for(lambda: user.desktop.find(tavlio, name="开始投屏") or user.desktop.find(tavlio, name=DAEMON_GONE_WORDS),
             15, "开始投屏, or the line in its place once the daemon has ended")
    exit_assistant(user, tavlio, checks)


def exit_assistant(user, tavlio, checks=None, settle=True):
    """The close button (the nameless button furthest right in the window's top strip), then 退出
    in the box it opens. A click the window did not take (a menu opened meanwhile took it, and
    closed) is made again. With checks, the box the bus reads is checked to be the one that the
    run knows by sight where the bus reads nothing. Without settle, it returns once 退出 is clicked,
    not once the box has gone."""
    def asked():
        if user.boxes(tavlio):
            return True
        widgets = user.desktop.widgets(tavlio)
        start = next((w for w in widgets if w.name in ("开始投屏", "结束投屏", DAEMON_GONE_WORDS)), None)
        close = [w for w in widgets if w.role == "push button" and not w.name and start is not None and w.y < start.y]
        if not close:
            return False
        user.click_on(tavlio, *max(close, key=lambda w: w.x).centre(), "the close button")
        try:
            return wait_for(lambda: user.boxes(tavlio), 10, "the exit box")
        except StepFailed:
            return False
    wait_for(asked, 60, "the assistant's exit box after its close button")
    if checks is not None:
        def seen():
            """The exit box once the bus shows its 退出 (checkable: of any role) and the screen its
            highlighted button."""
            boxes = user.boxes(tavlio)
            if not boxes or not any(w.name == "退出" for w in user.window_widgets(tavlio, boxes[-1])[1]):
                return None
            box = user.box(tavlio, boxes[-1], look=True)
            return box if box.highlighted else None
        try:
            box = wait_for(seen, 30, "the exit box read on the bus, with its highlighted button")
            sight = Box(box.program, box.window, box.title, box.size, read=False, highlighted=box.highlighted)
            checks.check("the exit box is known by sight", known_by_sight(sight, "退出") is EXIT_BOX,
                         "%s of %s in %s" % (box.words(), box.size, box.program))
        except StepFailed as err:
            checks.check("the exit box is known by sight", False, str(err))
    user.click_in_box(tavlio, "退出", settle)


# ---------------------------------------------------------------------------------------------
# Stopping a cast, every way there is
# ---------------------------------------------------------------------------------------------

# How long each step of the network script takes while a cast stops: as on a busy machine, long
# enough that taking the hotspot down outlasts any fixed grace time, and short of the bus
# client's 5 s, which each step still has to beat.
SLOW_STEP_S = 3
# As on a loaded PC or with a slow Wi-Fi driver: past the bus client's 5 s.
LATE_STEP_S = 6
# How long the assistant's exit is waited for: on its own terms it may wait for the cast window
# program's end, for the answer to a hotspot teardown still on its way and for the daemon's end,
# each a step of the network script or more on a loaded machine.
EXIT_WAIT_S = 30


def hotspot_left(received=None):
    """What the hotspot left in the PC's namespace; with a folder, also a received file under
    the name the phone offered (from the phone's offered events)."""
    left = []
    if run(["pgrep", "-x", "hostapd"], check=False).split():
        left.append("hostapd")
    left += [os.path.basename(path) for path in (AP_CONFIG, AP_PIDFILE) if os.path.exists(path)]
    rules = run(["iptables", "-w", "-S", "INPUT"], check=False)
    if "--comment tavlio " in rules:
        left.append("tagged rule")
    if "--comment tavlio-port " in rules:
        left.append("port rule")
    if "pivora0:" in run(["ip", "link", "show", "pivora0"], check=False):
        left.append("pivora0")
    if received is not None:
        folder, names = received
        left += [name for name in names if os.path.exists(os.path.join(folder, name))]
    return left


def running_hostapds():
    """The hostapds that run: not one that has ended since the listing (or waits to be reaped),
    nor the stand-in's loop for the moment between its fork and its sleep, when the copy still
    bears the name (a hostapd whose parent is a hostapd)."""
    running = []
    for pid in run(["pgrep", "-x", "hostapd"], check=False).split():
        try:
            with open("/proc/%s/status" % pid) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            with open("/proc/%s/comm" % fields["PPid"].strip()) as f:
                parent = f.read().strip()
        except (OSError, KeyError):
            continue
        if not fields.get("State", "").strip().startswith("Z") and parent != "hostapd":
            running.append(pid)
    return running


def hotspot_built_clean(qr):
    """A hotspot as one build makes it, with nothing of an earlier one beside it: one hostapd,
    the one its pid file names; one firewall rule for the hotspot; the code's address alone on
    its interface. What differs, or ""."""
    hostapds = running_hostapds()
    recorded = open(AP_PIDFILE).read().strip() if os.path.exists(AP_PIDFILE) else ""
    rules = run(["iptables", "-w", "-S", "INPUT"], check=False)
    addresses = run(["ip", "-4", "-o", "addr", "show", "dev", "pivora0"], check=False)
    wrong = []
    if hostapds != [recorded]:
        wrong.append("hostapd %s, pid file %r" % (hostapds, recorded))
    if rules.count("--comment tavlio ") != 1:
        wrong.append("rules %r" % rules)
    if addresses.count(" inet ") != 1 or " inet %s/" % qr_fields(qr).get("IP") not in addresses:
        wrong.append("addresses %r" % addresses)
    return "; ".join(wrong)


def connected(port):
    """Whether a connection to this port of the PC is open."""
    return bool(run(["ss", "-Htn", "state", "established", "( sport = :%d )" % port], check=False).strip())


def end_cast(user, tavlio, phone, ended):
    """Ends a cast as the user does after the phone has gone: back to the assistant's start page,
    the stop button pressed if the assistant still shows it, then waits until ended() holds."""
    phone.end()
    back_to_start(user, tavlio)
    stop = user.desktop.find(tavlio, name="结束投屏")
    if stop is not None:
        user.click_on(tavlio, *stop.centre(), stop.name)
    user.widget(tavlio, 60, name="开始投屏")
    wait_for(ended, 60, "the cast's end")


def start_cast(machine, user, tavlio, clip, number, checks, offered=30):
    """A cast from the start button (pressed once, as soon as it is offered within offered
    seconds) to the phone's picture, with a phone of its own that the user allows once; the cast
    window program, the phone and where the picture is."""
    # A box that only tells something ends the cast's start at once, with its words.
    with boxes_end_waits(user, lambda: (tavlio, pid_of("PivoraCore"))):
        user.click(tavlio, offered, name="开始投屏")
        qr = read_qr(user)
        core = wait_for(lambda: pid_of("PivoraCore"), 10, "the cast window program")
        machine.secrets += hotspot_secrets(qr)
        wrong = hotspot_built_clean(qr)
        checks.check("cast %d comes up clean" % number, not wrong, wrong)
        phone = machine.phone = Phone(machine, qr, clip, True,
                                      ("--device-id", "phone-stops-%d" % number, "--device-name", "Pixel%d" % number))
        phone.wait("joined", 30)
        user.click(core, 30, name="允许")
        pin = user.widget(core, 30, match=lambda n: len(n) == 7 and n[3] == " " and (n[:3] + n[4:]).isdigit())
        phone.command("pin " + pin.name.replace(" ", ""))
        phone.wait("paired", 30)
        phone.wait("control-paired", 30)
        rect = wait_for(lambda: find_picture(user, core), 90, "the phone's picture in the mirror window",
                        every=SCREEN_LOOK_S)
        user.widget(tavlio, 15, name="结束投屏")
        user.gone(core, 15, match=lambda n: n.startswith("倒计时"))
    return core, phone, rect


def script_runs(verb):
    """Whether the network script runs this verb now."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            args = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
        except OSError:
            continue
        if any(arg.startswith(NETWORK_SCRIPT.encode()) for arg in args) and verb.encode() in args:
            return True
    return False


def answer_boxes(user, core, timeout):
    """Answers each box of the cast window program until it has ended."""
    def ended():
        if pid_of("PivoraCore") is None:
            return True
        ok = user.desktop.find(core, name="确定")
        if ok is not None:
            user.click_at(*ok.centre())
        return False
    wait_for(ended, timeout, "the cast window program's end once its boxes are answered")


def relaunch(machine, user, checks, what):
    """The suite again, as the user starts it next: its next cast comes up clean."""
    wait_for(lambda: pid_of("tavliod") is None, 30, "the daemon's end")
    errors = open(WORK + "/programs.log", "a")
    machine.launcher = machine.spawn([LAUNCHER], env=machine.program_env(), stdout=errors, stderr=errors)
    tavlio = machine.launcher.pid
    with boxes_end_waits(user, lambda: (tavlio, pid_of("PivoraCore"))):
        user.click(tavlio, 60, name="开始投屏")
        qr = read_qr(user)
    machine.secrets += hotspot_secrets(qr)
    wrong = hotspot_built_clean(qr)
    checks.check("the cast after %s comes up clean" % what, not wrong, wrong)
    return tavlio


def cast_log(machine):
    path = machine.home + "/Tavlio/log/nevra.log"
    return open(path, errors="replace").read() if os.path.exists(path) else ""


def assistant_log(machine):
    path = machine.home + "/Tavlio/log/tavlio.log"
    return open(path, errors="replace").read() if os.path.exists(path) else ""


def stop_table(machine, user, checks, tavlio, drag_source):
    """Stops casts in every way there is while files move, with each step of the network script
    slowed down, and prints the table of what each stop left and how long it took. After each,
    nothing of the hotspot is left and the next cast comes up clean. The assistant's pid once the
    suite runs again after its exit."""
    clip = WORK + "/clip-stops.h264"
    make_clip(clip, 4)
    inbox = os.path.join(machine.home, "received")
    big = WORK + "/phone/big.bin"
    with open(big, "wb") as f:
        f.write(os.urandom(20 * 1000 * 1000))
    dropped = WORK + "/big.pdf"
    with open(dropped, "wb") as f:
        f.write(b"%PDF-1.4\n" + os.urandom(30 * 1000 * 1000))
    stop = user.desktop.find(tavlio, name="结束投屏")
    if stop is not None:
        user.click_at(*stop.centre())
    user.widget(tavlio, 60, name="开始投屏")
    wait_for(lambda: pid_of("PivoraCore") is None and not hotspot_left(), 60, "the first cast's end")
    if machine.phone is not None:
        machine.phone.end()

    # How it stops, what moves meanwhile, how long each step of the network script takes; a line
    # for each once it has stopped. Steps past the bus time-out: the assistant's teardown after
    # the end takes down what the program's own stop could not.
    rows = [("stop button", "phone -> PC", SLOW_STEP_S), ("stop button", "PC -> phone", SLOW_STEP_S),
            ("SIGKILL of the cast window program", "nothing", SLOW_STEP_S),
            ("stop button", "nothing", LATE_STEP_S),
            ("stop button, SIGKILL in its teardown", "nothing", LATE_STEP_S),
            ("cast start", "nothing", LATE_STEP_S),
            ("退出 in the assistant", "phone -> PC", SLOW_STEP_S),
            ("SIGKILL of the assistant", "nothing", SLOW_STEP_S),
            ("SIGQUIT of the daemon", "nothing", SLOW_STEP_S)]
    line = "%-36s %-12s %-4s %-28s %s"
    print(line % ("how it stopped", "what moved", "step", "what is left", "how long it took"), flush=True)
    for number, (how, moved, step) in enumerate(rows, 2):
        what = "%s, %s moving, %d-s steps" % (how, moved, step)
        if how == "cast start":
            core = phone = None
        elif how in ("SIGKILL of the assistant", "SIGQUIT of the daemon"):
            # During the cast that the suite started after the last row's end.
            core, phone = pid_of("PivoraCore"), None
        else:
            core, phone, rect = start_cast(machine, user, tavlio, clip, number, checks)
        source = None
        offered = []
        if moved == "phone -> PC":
            drag_out_of_phone(user, phone, core, rect, big, "--rate 200000")
            port = phone.wait("accepted", 30)["port"]
            offered = [e.get("name") for e in phone.all("offered")]
        elif moved == "PC -> phone":
            source = drop_onto_phone(user, machine, phone, rect, drag_source, dropped, "--pace 0.01")
            offer = wait_for(lambda: next((e for e in phone.all("cmd")
                                           if e.get("json", {}).get("OperType") == "ReqPCFileTransfer"), None),
                             30, "the PC's offer at the phone")
            port = offer["json"]["ListenPort"]
        if moved != "nothing":
            wait_for(lambda: connected(port), 30, "the file's data connection")
        with open(SLOW_STEPS, "w") as f:
            f.write("%d\n" % step)
        logged = len(assistant_log(machine))
        began = time.monotonic()
        if how.startswith("stop button"):
            user.click(tavlio, name="结束投屏")
            if how.endswith("teardown"):
                # Once its rules are gone and its hostapd is being stopped.
                wait_for(lambda: script_runs("--kill"), 60, "the cast window program's teardown")
                os.kill(core, 9)
        elif how == "cast start":
            # The start runs out of the bus time-out: the program says so in a box and ends.
            user.click(tavlio, name="开始投屏")
            core = wait_for(lambda: pid_of("PivoraCore"), 10, "the cast window program")
            answer_boxes(user, core, 120)
        elif how == "SIGKILL of the assistant":
            os.kill(tavlio, 9)
        elif how == "SIGQUIT of the daemon":
            os.kill(wait_for(lambda: pid_of("tavliod"), 30, "the daemon"), signal.SIGQUIT)
        elif how.startswith("SIGKILL"):
            os.kill(core, 9)
        else:
            exit_assistant(user, tavlio)
        # The end is waited for as long as the program's own stop may take with every step slow.
        # Without its daemon the cast window program lives on until the user stops the cast.
        core_ends = how != "SIGQUIT of the daemon"
        try:
            wait_for(lambda: not (core_ends and pid_of("PivoraCore")) and not hotspot_left((inbox, offered)), 120,
                     "the cast's end with nothing left")
        except StepFailed:
            pass
        took = time.monotonic() - began
        left = hotspot_left((inbox, offered)) + (["PivoraCore"] if core_ends and pid_of("PivoraCore") else [])
        print(line % (how, moved, "%d s" % step, ", ".join(left) or "nothing", "%.1f s" % took), flush=True)
        checks.check("%s: nothing of the hotspot is left" % what, not left, ", ".join(left))
        if how.startswith("stop button") and not how.endswith("teardown"):
            # The program ended by itself: the assistant killed nothing.
            killed = "kill process[" in assistant_log(machine)[logged:]
            checks.check("%s: the cast window program ends by itself" % what, not killed)
            checks.check("%s: the assistant shows the cast stopped" % what,
                         user.widget(tavlio, 30, name="开始投屏") is not None)
        os.unlink(SLOW_STEPS)
        if source is not None:
            source.terminate()
            source.wait()
        if phone is not None:
            phone.end()
        if how == "SIGKILL of the assistant":
            machine.launcher.wait(EXIT_WAIT_S * SLACK)
            tavlio = relaunch(machine, user, checks, "the assistant's kill")
        if how == "SIGQUIT of the daemon":
            # The user stops the cast where the assistant still shows it: with its daemon gone,
            # the assistant no longer offers a cast but says so; the user exits and starts the
            # suite again.
            back_to_start(user, tavlio)
            stop = user.desktop.find(tavlio, name="结束投屏")
            if stop is not None:
                user.click_on(tavlio, *stop.centre(), stop.name)
            checks.check("%s: once the cast is stopped, a line says the daemon has gone" % what,
                         wait_for(lambda: user.desktop.find(tavlio, name=DAEMON_GONE_WORDS), 30,
                                  "the line that the daemon has gone") is not None
                         and user.desktop.find(tavlio, name="开始投屏") is None)
            stop_and_exit(user, tavlio)
            machine.launcher.wait(EXIT_WAIT_S * SLACK)
            tavlio = relaunch(machine, user, checks, "the daemon's SIGQUIT")
        if how.startswith("退出"):
            try:
                status = machine.launcher.wait(EXIT_WAIT_S * SLACK)
            except subprocess.TimeoutExpired:
                status = None
            checks.check("%s: the assistant exits with 0" % what, status == 0, str(status))
            tavlio = relaunch(machine, user, checks, "the exit")
    return tavlio


def daemon_log(machine):
    path = machine.home + "/Tavlio/log/tavliod.log"
    return open(path, errors="replace").read() if os.path.exists(path) else ""


def start_suite(machine, said):
    """The user starts the suite from the menu: a launcher whose own words go to the file said.
    The assistant's pid (the launcher becomes it)."""
    errors = open(WORK + "/programs.log", "a")
    machine.launcher = machine.spawn([LAUNCHER], env=machine.program_env(), stdout=open(said, "w"), stderr=errors)
    return machine.launcher.pid


def restart_table(machine, user, checks, tavlio):
    """A daemon ended without its teardown during a cast (SIGKILL, signal 32 that no handler can
    take), then the next start: its daemon takes down what was left before the new cast comes up.
    Then the suite started again 0, 1 and 5 s after 退出 while the old one's take-down lines wait
    at slow steps, and twice at once during one exit: one suite comes up, and 开始投屏 pressed as
    soon as it is offered casts on that press. The assistant's pid at the end."""
    clip = WORK + "/clip-restarts.h264"
    make_clip(clip, 4)
    said = WORK + "/launcher-said"
    for number, (how, sig) in enumerate((("SIGKILL of the daemon", signal.SIGKILL), ("signal 32 of the daemon", 32)),
                                        20):
        what = "%s during a cast" % how
        core, phone, rect = start_cast(machine, user, tavlio, clip, number, checks)
        daemon = wait_for(lambda: pid_of("tavliod"), 30, "the daemon")
        os.kill(daemon, sig)
        wait_for(lambda: pid_of("tavliod") is None, 30, "the daemon's end")
        phone.end()
        # The user stops the cast the assistant still shows, exits and starts the suite again.
        stop_and_exit(user, tavlio)
        machine.launcher.wait(EXIT_WAIT_S * SLACK)
        left = hotspot_left()
        logged = len(daemon_log(machine))
        tavlio = start_suite(machine, said)
        wait_for(lambda: "hotspot teardown at the start" in daemon_log(machine)[logged:], 60,
                 "the new daemon's teardown at its start")
        checks.check("%s: the old hotspot was left up" % what, bool(left), "nothing was left")
        checks.check("%s: the next daemon takes down what was left" % what, not hotspot_left(),
                     ", ".join(hotspot_left()))
        core, phone, rect = start_cast(machine, user, tavlio, clip, number + 10, checks)
        end_cast(user, tavlio, phone, lambda: pid_of("PivoraCore") is None)

    big = WORK + "/phone/big-restarts.bin"
    with open(big, "wb") as f:
        f.write(os.urandom(20 * 1000 * 1000))
    for number, delay in enumerate((0, 1, 5), 40):
        what = "started again %d s after 退出" % delay
        old, phone, daemon = quit_during_transfer(machine, user, checks, tavlio, clip, number, big)
        time.sleep(delay)
        began = time.monotonic()
        tavlio = start_suite(machine, said)
        held = bus_name_owner() == daemon
        first_press_casts(machine, user, checks, tavlio, clip, number + 10, what, began, daemon, held)
        try:
            status = old.wait(EXIT_WAIT_S * SLACK)
        except subprocess.TimeoutExpired:
            status = None
        checks.check("%s: the old assistant exits with 0" % what, status == 0, str(status))
        phone.end()
        with open(said) as f:
            words = f.read()
        print("%s: the launcher said %r" % (what, words.strip()), flush=True)
        checks.check("%s: never \"already running\"" % what, "already running" not in words, words)
        end_cast(user, tavlio, machine.phone, lambda: pid_of("PivoraCore") is None and not hotspot_left())

    # Two starts from the menu while the old suite ends: one suite comes up, and it casts.
    what = "two starts during one exit"
    old, phone, daemon = quit_during_transfer(machine, user, checks, tavlio, clip, 43, big)
    time.sleep(1)
    began = time.monotonic()
    launchers, told = {}, {}
    for words in (said, WORK + "/launcher-said-second"):
        pid = start_suite(machine, words)
        launchers[pid], told[pid] = machine.launcher, words
    held = bus_name_owner() == daemon
    # The one that gives way ends, once the other has become the assistant and answers its knock.
    wait_for(lambda: any(child.poll() is not None for child in launchers.values()), 120,
             "one of the two starts to give way")
    gone = next(pid for pid, child in launchers.items() if child.poll() is not None)
    with open(told[gone]) as f:
        words = f.read()
    print("%s: the start that gave way said %r" % (what, words.strip()), flush=True)
    checks.check("%s: the start that gives way brings the new suite to the front" % what,
                 launchers[gone].returncode == 0 and "the suite is already running" in words,
                 "status %s: %s" % (launchers[gone].returncode, words))
    tavlio = next(pid for pid, child in launchers.items() if child.poll() is None)
    machine.launcher = launchers[tavlio]
    first_press_casts(machine, user, checks, tavlio, clip, 53, what, began, daemon, held)
    try:
        old.wait(EXIT_WAIT_S * SLACK)
    except subprocess.TimeoutExpired:
        pass
    phone.end()

    def suite():
        return {name: len(run(["pgrep", "-x", name], check=False).split())
                for name in ("tavlio-launcher", "Tavlio", "tavliod")}
    one = {"tavlio-launcher": 0, "Tavlio": 1, "tavliod": 1}
    try:
        wait_for(lambda: suite() == one, 30, "one suite")
    except StepFailed:
        pass
    checks.check("%s: one suite runs" % what, suite() == one, str(suite()))
    end_cast(user, tavlio, machine.phone, lambda: pid_of("PivoraCore") is None and not hotspot_left())
    return tavlio


# How long each take-down step of the network script takes while a suite that was quit ends: its
# daemon still works through them well into the next suite's start, and the next daemon's first
# teardown takes as long.
ENDING_STEP_S = 12
TAKE_DOWN_VERBS = ("--kill", "--delVirt", "--teardown", "--teardown-any")


def slow_take_down(step):
    """From now on each take-down step of the network script waits step seconds; the steps that
    build a hotspot do not."""
    with open(SLOW_STEPS, "w") as f:
        f.write("%d %s\n" % (step, " ".join(TAKE_DOWN_VERBS)))


def quit_during_transfer(machine, user, checks, tavlio, clip, number, big):
    """A cast with a file on its way, quit by 退出 with every take-down step slow: the cast's
    take-down lines wait at the daemon. The old launcher, the phone and the old daemon's pid."""
    core, phone, rect = start_cast(machine, user, tavlio, clip, number, checks)
    daemon = wait_for(lambda: pid_of("tavliod"), 30, "the daemon")
    drag_out_of_phone(user, phone, core, rect, big, "--rate 200000")
    port = phone.wait("accepted", 30)["port"]
    wait_for(lambda: connected(port), 30, "the file's data connection")
    slow_take_down(ENDING_STEP_S)
    # The delay of a restart counts from the click: the assistant keeps its box up while it stops
    # the cast, which here lasts the slow steps.
    exit_assistant(user, tavlio, settle=False)
    wait_for(lambda: any(script_runs(verb) for verb in TAKE_DOWN_VERBS), 30, "the cast's take-down after 退出")
    return machine.launcher, phone, daemon


# The line the assistant shows in place of 开始投屏 while the suite that was quit still ends.
ENDING_WORDS = "上次运行的助手仍在退出，退出后即可开始投屏"
# The line in its place once the suite's daemon has ended and nothing holds its name.
DAEMON_GONE_WORDS = "投屏服务已退出，请重新打开助手"


def bus_name_owner():
    """The pid of the process that holds the daemon's bus name, or None."""
    said = run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:com.velmora.tavlio"], check=False)
    found = re.search(r"uint32 (\d+)", said)
    return int(found.group(1)) if found else None


def first_press_casts(machine, user, checks, tavlio, clip, number, what, began, old_daemon, held):
    """开始投屏 pressed as soon as the new assistant offers it, while the old suite may still be
    ending: it is offered only once the old daemon (old_daemon, its pid) has let the bus name go,
    and the cast comes up on that press. The steps stop being slow once it is up. Began: when
    the new suite was started; held: whether the old daemon still held the name then."""
    # The old daemon's take-down lines and the new one's first teardown, each step slow.
    offered = (len(TAKE_DOWN_VERBS) + 4) * ENDING_STEP_S
    ending = []

    def shown():
        if user.desktop.find(tavlio, name=ENDING_WORDS) is not None:
            ending.append(time.monotonic() - began)
        return user.desktop.find(tavlio, name="开始投屏")
    try:
        with boxes_end_waits(user, lambda: (tavlio, pid_of("PivoraCore"))):
            wait_for(shown, offered, "开始投屏 in the new assistant")
        owner = bus_name_owner()
        print("%s: the old daemon %s the bus name at the start; 开始投屏 offered %.1f s after it (the old suite "
              "shown as ending %s)" % (what, "held" if held else "no longer held", time.monotonic() - began,
                                       "from %.1f s" % ending[0] if ending else "never"), flush=True)
        checks.check("%s: 开始投屏 is offered only once the old daemon has let its bus name go" % what,
                     owner != old_daemon, "the bus name is still the old daemon's (pid %s)" % owner)
        start_cast(machine, user, tavlio, clip, number, checks, offered)
        print("%s: the cast was up %.1f s after the start" % (what, time.monotonic() - began), flush=True)
        checks.check("%s: the cast comes up on the first press" % what, True)
    except StepFailed as err:
        checks.check("%s: the cast comes up on the first press" % what, False, str(err))
        raise
    finally:
        os.unlink(SLOW_STEPS)


def final_checks(machine, secrets, checks):
    try:
        status = machine.launcher.wait(EXIT_WAIT_S * SLACK)
    except subprocess.TimeoutExpired:
        status = None
    checks.check("the assistant exits with 0", status == 0,
                 exit_words(status) + (" %d s after the user's exit" % (EXIT_WAIT_S * SLACK) if status is None else ""))
    for name in PRODUCT:
        deadline = time.monotonic() + 15 * SLACK
        while pid_of(name) is not None and time.monotonic() < deadline:
            time.sleep(0.1)
        checks.check("no %s left" % name, pid_of(name) is None)
    # Nor anything else the suite started: the pairing agent, a shell of the network script.
    others = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except (OSError, ValueError):
            continue
        if "/opt/apps/" in cmdline or "tavlio_btmngr" in cmdline:
            others.append(cmdline)
    checks.check("no other process of the suite left", not others, "; ".join(others))
    rules = run(["iptables", "-w", "-S", "INPUT"], check=False)
    checks.check("no firewall rule left", "tavlio" not in rules, rules)
    checks.check("no hotspot interface left", run(["ip", "link", "show", "pivora0"], check=False).find("pivora0:") < 0)
    checks.check("no hostapd configuration left", not os.path.exists(AP_CONFIG))
    leaked = []
    for folder in (machine.home, "/run"):
        for secret in secrets:
            if secret:
                out = subprocess.run(["grep", "-rlF", "--devices=skip", "--", secret, folder],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.strip()
                if out:
                    leaked.append(out)
    checks.check("no secret file left", not leaked, " ".join(leaked))
    # Trusted for good: the trust store stays, readable by the user alone.
    store = os.path.join(machine.home, "Tavlio/Pivora/others/2e5e9c1f131587ab665a2f38ec73e412")
    checks.check("the phone stays trusted", os.path.exists(store) and os.stat(store).st_mode & 0o777 == 0o600)


def uninstall_check(machine, checks):
    """scripts/uninstall.sh after the run: nothing the install and the run wrote remains, and
    nothing else goes. /etc and /usr get an overlay here first, so the install's bus policy and
    desktop entry and the network script's NetworkManager file land inside the namespace only."""
    for tree in ("/etc", "/usr"):
        upper, work = WORK + tree + "-upper", WORK + tree + "-work"
        os.makedirs(upper)
        os.makedirs(work)
        run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s" % (tree, upper, work),
             tree])
    os.makedirs("/etc/dbus-1/system.d", exist_ok=True)
    os.makedirs("/etc/NetworkManager/conf.d", exist_ok=True)
    # The install as the first command makes it, with no stage in between.
    out = install(machine.build)
    installed = [line.split(": ", 1)[1] for line in out.splitlines()
                 if line.startswith(("-- Installing: ", "-- Up-to-date: "))]
    checks.check("the install writes the bus policy", "/etc/dbus-1/system.d/com.velmora.tavlio.conf" in installed,
                 " ".join(installed))
    entry = "/usr/share/applications/com.velmora.tavlio.desktop"
    lines = open(entry).read().splitlines() if os.path.exists(entry) else []
    icon = "/usr/share/icons/hicolor/64x64/apps/com.velmora.tavlio.png"
    checks.check("the install puts the launcher into the application menu, with its icon",
                 "Exec=" + LAUNCHER in lines and "Type=Application" in lines and "Icon=com.velmora.tavlio" in lines
                 and icon in installed and open(icon, "rb").read(8) == b"\x89PNG\r\n\x1a\n", "%s: %r" % (entry, lines))
    # What the running suite writes: the network script's NetworkManager file and run folder.
    run([ROOT + "/pivora/bin/tavlio_network", "--unmanaged", "a4:5e:60:01:02:03"])
    os.makedirs(RUN_DIR, exist_ok=True)
    written = installed + ["/etc/NetworkManager/conf.d/tavlio-unmanaged.conf", RUN_DIR]
    missing = [path for path in written if not os.path.lexists(path)]
    checks.check("everything to remove is there before the uninstall", not missing, " ".join(missing))
    others = sorted(os.listdir("/etc/dbus-1/system.d"))
    others.remove("com.velmora.tavlio.conf")
    result = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "uninstall.sh")], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    checks.check("the uninstall succeeds", result.returncode == 0, result.stdout)
    left = [path for path in written + ["/opt/apps/com.velmora.tavlio"] if os.path.lexists(path)]
    checks.check("nothing of the install remains", not left, " ".join(left))
    checks.check("the uninstall leaves the rest of the bus policies",
                 sorted(os.listdir("/etc/dbus-1/system.d")) == others, " ".join(others))
    checks.check("the uninstall leaves NetworkManager's folder", os.path.isdir("/etc/NetworkManager/conf.d"))


def situation(user):
    """The product's processes, the visible windows and the programs on the accessibility bus:
    what a failed wait for a widget needs to tell a program that never came up from one whose
    widgets never reached the bus."""
    lines = ["%s: %s" % (name, pid_of(name) or "not running") for name in PRODUCT]
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ""], env=user.env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    for window in (w for w in out.split() if w.isdigit()):
        name = subprocess.run(["xdotool", "getwindowname", window], env=user.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True).stdout.strip()
        lines.append("window %s %r at %r" % (window, name, user.window_geometry(window)))
    lines.append("on the accessibility bus: %r" % (user.desktop.programs(),))
    # What a program on the bus shows there: a widget that never reaches it, or a call that fails.
    for name in ("Tavlio", "PivoraCore"):
        pid = pid_of(name)
        if pid is not None:
            try:
                lines.append("%s on the accessibility bus:\n%s" % (name, "\n".join(user.desktop.dump(pid))))
            except Exception as e:  # the report goes on whatever the bus does
                lines.append("%s on the accessibility bus: %s" % (name, e))
    # Where the user-interface programs stand: a program that never shows its window is stuck
    # somewhere in its main thread.
    for name in ("Tavlio", "PivoraCore"):
        pid = pid_of(name)
        if pid is not None and shutil.which("gdb"):
            out = subprocess.run(["gdb", "-nx", "-batch", "-p", str(pid), "-ex", "bt 25"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True, timeout=120).stdout
            lines.append("%s's main thread:\n%s" % (name, "\n".join(l for l in out.splitlines() if l.startswith("#"))))
    return "\n".join(lines)


def keep(shots, name, text):
    """A part of a failed run's report, kept beside its screenshots."""
    with open(os.path.join(shots, name), "w") as f:
        f.write(text)


def report_failure(machine, shots, checks, brief):
    """What a failed run saw, kept in its folder: the checks' words, the screen, what runs and
    shows, the phone's events, the programs' and the display's output and the suite's own logs.
    The test's run shows them too (a CI log is all there is of it); the demonstration's user,
    who has the folder, is not shown them."""
    show = (lambda text: None) if brief else print
    keep(shots, CHECKS_LOG, "\n".join(checks.said) + "\n")
    try:
        user = User(machine, shots)
        show("screenshot: " + user.save_shot("failure"))
        keep(shots, "situation.txt", situation(user))
        show(situation_words(shots))
    except Exception:  # the display may be gone
        pass
    if machine.phone is not None:
        keep(shots, "phone-events.txt", machine.phone.dump())
        show("phone events:\n" + machine.phone.dump())
    for name, what, tail in (("programs.log", "programs' output", 6000),
                             ("display.log", "the X server and window manager said", 3000)):
        log = WORK + "/" + name
        if os.path.exists(log):
            shutil.copy(log, shots)
            show("%s:\n%s" % (what, open(log, errors="replace").read()[-tail:]))
    for name in ("tavliod.log", "tavlio.log", "nevra.log"):
        path = machine.home + "/Tavlio/log/" + name
        if os.path.exists(path):
            shutil.copy(path, shots)
            lines = open(path, errors="replace").readlines()
            show("%s (how it began):\n%s" % (name, "".join(lines[:12])))
            lines = [line for line in lines if "[INFO]" not in line]
            show("%s (warnings and errors):\n%s" % (name, "".join(lines[-60:])))


def situation_words(shots):
    return ("what runs and shows (the processes, the windows and their widgets) is in "
            + os.path.join(shots, "situation.txt"))


class Interrupted(BaseException):
    """The user's Ctrl-C before the cast is up (a BaseException, as KeyboardInterrupt: no handler
    of a step's own failures takes it)."""


# Whether the user asked for the end with Ctrl-C, and whether that ends the step under way (the
# start) or only the cast (demo_wait ends it as it ends at Enter).
_ctrl_c = {"asked": False, "raises": True}


def on_ctrl_c(signum, frame):
    if _ctrl_c["asked"]:
        return
    _ctrl_c["asked"] = True
    if _ctrl_c["raises"]:
        raise Interrupted()


def inner(args):
    if args.demo:
        # The terminal's Ctrl-C, handed on by the run outside the namespaces.
        signal.signal(signal.SIGUSR1, on_ctrl_c)
    checks = Checks(brief=args.demo)
    timeline = Timeline()
    shots = args.shots
    machine = Machine(os.path.abspath(args.build), args.demo, shots)
    if args.cookie_fd is not None:
        with os.fdopen(args.cookie_fd, "rb") as f:
            machine.cookie = f.read()
    status = 1
    stopped = False
    started = time.strftime("%H:%M:%S")
    user = None

    def programs():
        """The assistant (the launcher becomes it) and the cast window program, where they run."""
        return machine.launcher.pid if machine.launcher else None, pid_of("PivoraCore")
    try:
        machine.set_up()
        machine.start_display()
        user = User(machine, shots)
        with boxes_end_waits(user, programs):
            phone, core, tavlio, rect = scenario(machine, user, checks, timeline, args.demo)
        if args.demo:
            user.gone(core, 15, match=lambda n: n.startswith("倒计时"))
            _ctrl_c["raises"] = False
            demo_wait(user, tavlio, shots, machine)
        else:
            input_and_heartbeat(user, phone, core, rect, checks, args.drag_source, machine)
            user.widget(tavlio, 30, name="开始投屏")
            # The timeline's benchmark measures the start; the stops are the test's.
            if not args.timeline:
                tavlio = stop_table(machine, user, checks, tavlio, args.drag_source)
                tavlio = restart_table(machine, user, checks, tavlio)
            stop_and_exit(user, tavlio, checks)
        final_checks(machine, hotspot_secrets(machine.qr) + machine.secrets, checks)
        if not args.demo:
            uninstall_check(machine, checks)
        status = 0 if checks.failed == 0 else 1
    except Interrupted:
        print("the demonstration ends: Ctrl-C before the cast was up", flush=True)
        stopped = True
        status = 130
    except StepFailed as err:
        if args.demo and isinstance(err, OutOfReach):
            # Not a fault of the suite: the user's screen is too small for the run to go on.
            print("the demonstration stops here: %s" % err, flush=True)
            stopped = True
        else:
            # A step that ran out names the boxes on screen: what the user is looking at.
            try:
                shown = user.shown_boxes(programs()) if user is not None and str(err).startswith("timed out") else None
            except Exception:  # the display or the bus may be gone: the step's own words stand
                shown = None
            checks.check("the run", False, str(err) + (" (%s)" % shown if shown else ""))
            print("the run started at %s and failed at %s" % (started, time.strftime("%H:%M:%S")))
    finally:
        # A failed check keeps what the run saw as much as a step that could not be done.
        if checks.failed:
            report_failure(machine, shots, checks, args.demo)
        if machine.phone is not None:
            machine.phone.end()
        machine.stop_children()
    if args.timeline:
        print("\n".join(timeline.lines()))
    if status != 0 and checks.failed and os.listdir(shots):
        print("the failed run's screenshots and logs are in %s: %s" % (shots, ", ".join(sorted(os.listdir(shots)))))
        if args.demo and os.path.exists(os.path.join(shots, "situation.txt")):
            print(situation_words(shots))
    elif args.demo and machine.own_display and not _ctrl_c["asked"]:
        print("no display of yours (DISPLAY is not set): the screenshots are in " + shots)
    else:
        shutil.rmtree(shots, ignore_errors=True)
    if not stopped:
        # A stop for a screen too small checked nothing that failed: a count would only puzzle.
        print("%d passed, %d failed" % (checks.passed, checks.failed))
    return status


def demo_wait(user, tavlio, shots, machine):
    """The demonstration's middle: the user drives the mirror window until they close the
    assistant; without a display of theirs, screenshots are kept and the run ends by itself."""
    if machine.own_display:
        time.sleep(2)  # a few more frames of the clip
        print("screenshot: " + user.save_shot("demo-cast"))
        stop_and_exit(user, tavlio)
        return
    print("The phone casts to the mirror window: drive it with your mouse and keyboard, and drop files on "
          "it for the phone. Close the assistant (Tavlio), or press Enter (or Ctrl-C) here, to end the "
          "demonstration.",
          flush=True)
    phone = machine.phone
    ends = ("verdict", "no-offer", "error")
    # The phone takes each file that the PC offers, one after another: a step ends with the
    # file, or with no offer within the phone's wait.
    step_ended = None
    received = 0
    terminal = sys.stdin
    while machine.launcher.poll() is None:
        if _ctrl_c["asked"]:
            # Ctrl-C in the terminal ends the demonstration as Enter does.
            stop_and_exit(user, tavlio)
            return
        if pid_of("PivoraCore") is None and machine.launcher.poll() is None:
            # The cast window program ended while the assistant runs: the mirror window was closed.
            print("the cast was ended from its window (%s): the demonstration ends" % (
                "the mirror window was closed" if "close request start" in cast_log(machine)
                else "the cast window program ended by itself"), flush=True)
            stop_and_exit(user, tavlio)
            return
        if phone.child.poll() is not None:
            # Without its phone the picture stands still: the demonstration has nothing more to show.
            print("the phone's run has ended (%s): the demonstration ends" % phone.ending(), flush=True)
            stop_and_exit(user, tavlio)
            return
        ended = sum(phone.count(e) for e in ends)
        if step_ended != ended:
            for event in phone.all("received")[received:]:
                print("the phone received %s (%d bytes)%s" % (os.path.basename(event.get("path", "")),
                                                              event.get("bytes", 0),
                                                              "" if event.get("ok") else ", damaged"), flush=True)
            received = phone.count("received")
            try:
                phone.command("receive")
                step_ended = ended
            except OSError:  # the phone's run has ended: said above on the next round
                pass
        if terminal is not None and select.select([terminal], [], [], 0)[0]:
            if terminal.readline():
                stop_and_exit(user, tavlio)
                return
            terminal = None  # no terminal (standard input at its end): only the assistant ends it
        time.sleep(0.3)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build folder whose install rules are used")
    parser.add_argument("--demo", action="store_true")
    parser.add_argument("--timeline", action="store_true")
    parser.add_argument("--drag-source", help="the program the user drags a file from (tests/system)")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--shots", help=argparse.SUPPRESS)
    parser.add_argument("--cookie-fd", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--stderr-fd", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--holder-fd", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inner:
        if args.stderr_fd is not None:
            os.dup2(args.stderr_fd, 2)
            os.close(args.stderr_fd)
        return inner(args)
    if args.demo:
        # The terminal's Ctrl-C ends the demonstration as Enter does: the run inside the
        # namespaces, out of the terminal's reach, is asked to end (wait_handing_on).
        signal.signal(signal.SIGINT, ask_interrupt)
    import tempfile
    # Screenshots and logs go to the build tree: a failed run keeps them there, and nothing is
    # left in /tmp.
    shots = tempfile.mkdtemp(prefix="whole-system-", dir=os.path.abspath(args.build))
    if args.holder_fd is not None:
        _holder["fd"] = args.holder_fd
        tell_holder("folder " + shots)
        # The folder is the build tree owner's from the start, not only once the run ends well.
        build = os.stat(os.path.abspath(args.build))
        os.chown(shots, build.st_uid, build.st_gid)
    argv = ["--build", os.path.abspath(args.build), "--shots", shots] + (["--demo"] if args.demo else []) + \
        (["--timeline"] if args.timeline else []) + \
        (["--drag-source", os.path.abspath(args.drag_source)] if args.drag_source else [])
    fds = ()
    if args.demo and os.environ.get("DISPLAY"):
        cookie = display_cookie(os.environ["DISPLAY"])
        if cookie is not None:
            fd = os.memfd_create("xauthority")
            os.write(fd, cookie)
            os.lseek(fd, 0, os.SEEK_SET)
            argv += ["--cookie-fd", str(fd)]
            fds = (fd,)
    # The private system bus speaks on the standard error of the namespaces' first processes:
    # that goes to the run's log, and the run's own standard error stays the terminal's.
    terminal = os.dup(2)
    argv += ["--stderr-fd", str(terminal)]
    fds += (terminal,)
    owners = [os.stat(path) for path in (SOURCE, os.path.abspath(args.build))]
    with open(os.path.join(shots, BUS_LOG), "w") as said:
        status = enter_namespaces(argv, fds, [(st.st_uid, st.st_gid) for st in owners], stderr=said,
                                  own_session=args.demo)
    for fd in fds:
        os.close(fd)
    # What it kept belongs to whoever owns the build tree (run with sudo, the user who called
    # it), who can then open it.
    if os.path.isdir(shots):
        build = os.stat(os.path.abspath(args.build))
        for folder, _, files in os.walk(shots):
            for path in [folder] + [os.path.join(folder, f) for f in files]:
                os.chown(path, build.st_uid, build.st_gid)
    if os.path.isdir(shots) and os.listdir(shots) == [BUS_LOG]:
        # The run never got under way (the buses' log is all there is): what they said is why.
        said = open(os.path.join(shots, BUS_LOG), errors="replace").read().strip()
        if status != 0 and said and not _interrupt_asked:
            print(said, file=sys.stderr)
        shutil.rmtree(shots)
    tell_holder("done")
    return status


if __name__ == "__main__":
    sys.exit(main())
