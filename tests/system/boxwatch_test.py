#!/usr/bin/python3
"""The whole-system run's box handling on a real display (Xvfb, openbox, the accessibility bus),
with the product's own boxes shown by stand-ins as the programs show them, read by the bus or not:

  - the cast window program's Wi-Fi-off box ends a wait of the start with what can be read of it:
    its words where the bus gives them, else its program, size and title once the bus has had its
    grace, in a bounded number of looks and long before the wait's own time-out;
  - the assistant's exit box is answered with 退出 where the bus reads it, and where it does not,
    by its highlighted button at once (the bus's grace made endless here), without window shadows
    and with them.

    boxwatch_test.py --exit-box EXITBOX_STANDIN --message-box MESSAGEBOX_STANDIN
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import wholesystem as ws  # noqa: E402


class Desk:
    """A display of the test's own with a window manager and a session bus, for ws.User."""

    def __init__(self, scratch):
        self.home = scratch
        self.children = []
        self.number, self.lock = ws.reserve_display()
        self.env = {"DISPLAY": ":%d" % self.number, "XDG_RUNTIME_DIR": scratch}
        read_end, write_end = os.pipe()
        self.spawn(["Xvfb", self.env["DISPLAY"], "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp",
                    "-screen", "0", "1280x800x24"], pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as ready:
            if not ready.readline().strip():
                raise ws.StepFailed("Xvfb did not start")
        self.spawn(["openbox", "--sm-disable"], env=self.program_env())
        ws.wait_for(lambda: "window id #" in ws.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False,
                                                    env=self.program_env()), 20, "the window manager")
        session = self.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                             stdout=subprocess.PIPE, text=True, env=self.program_env())
        self.env["DBUS_SESSION_BUS_ADDRESS"] = session.stdout.readline().strip()

    def spawn(self, argv, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        child = subprocess.Popen(argv, **kw)
        self.children.append(child)
        return child

    def program_env(self):
        env = dict(os.environ)
        env.update(self.env)
        env["HOME"] = self.home
        env.pop("QT_QPA_PLATFORM", None)
        env["ASAN_OPTIONS"] = "detect_leaks=0:strict_string_checks=0"
        return env

    def stop(self):
        ws.end_children(self.children, 10)
        ws.release_display(self.number, self.lock)


def start_box(desk, folder, program, standin, read):
    """The stand-in started under the program's name; read: whether the accessibility bus reads it
    (where it does not, it has no way to the bus). The process, once its box shows."""
    path = os.path.join(folder, program)
    if not os.path.exists(path):
        os.symlink(standin, path)
    env = desk.program_env()
    if read:
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    else:
        # Without a session bus, Qt never reaches the accessibility bus.
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(folder, "no-bus")
    child = subprocess.Popen([path], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return child


def end(child):
    if child.poll() is None:
        child.terminate()
        child.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exit-box", required=True)
    parser.add_argument("--message-box", required=True)
    args = parser.parse_args()
    for tool in ("Xvfb", "openbox", "xdotool", "xprop", "dbus-daemon", "ffmpeg", "xcompmgr"):
        if shutil.which(tool) is None:
            print("%s is missing (scripts/install-deps.sh installs it)" % tool)
            return 77
    failures, passed = [], []

    def check(what, ok, detail=""):
        print(("ok: " if ok else "FAILED: ") + what + ("" if ok else ": %s" % detail), flush=True)
        (passed if ok else failures).append(what)

    scratch = tempfile.mkdtemp(prefix="nevra-boxwatch-")
    os.chmod(scratch, 0o700)
    desk = None
    grace = ws.BUS_GRACE_S
    try:
        desk = Desk(scratch)
        user = ws.User(desk, scratch)

        # The Wi-Fi-off box during the start: what stops the wait, and in how many looks.
        wifi = "“您的WIFI开关未打开 / 请打开后重新点击“开始投屏”” [确定]"
        for read in (False, True):
            what = "the Wi-Fi-off box%s during the start" % ("" if read else " that the bus cannot read")
            box = start_box(desk, scratch, "PivoraCore", args.message_box, read)
            try:
                window = ws.wait_for(lambda: (user.boxes(box.pid) or [None])[-1], 30, "the box")
                if read:
                    # Read by the bus before the wait begins, however long the bus takes here.
                    ws.wait_for(lambda: user.box(box.pid, window).read, 60, "the box read on the bus")
                looks = []
                with ws.boxes_end_waits(user, lambda: (None, box.pid)):
                    watch = ws._box_watches[-1]
                    ws._box_watches[-1] = lambda: looks.append(1) or watch()
                    try:
                        ws.wait_for(lambda: False, 120, "a QR code on screen")
                        said = "the wait ended without the box"
                    except ws.StepFailed as err:
                        said = str(err)
                shape = user.window_geometry(user.boxes(box.pid)[-1])
                if read:
                    wanted = "stopped: PivoraCore shows a box %s, where it waited for a QR code on screen" % wifi
                    check(what + ": the wait ends with its words", said == wanted, said)
                else:
                    found = re.fullmatch(r"stopped: PivoraCore shows a box of (\d+)x(\d+) titled “Synqora” \(the "
                                         r"accessibility bus gives none of its words\), where it waited for a QR "
                                         r"code on screen", said)
                    check(what + ": the wait ends with its program, size and title",
                          found is not None and shape is not None and
                          (int(found.group(1)), int(found.group(2))) == tuple(shape[2:]), "%s (the box: %s)" % (
                              said, shape))
                    # Each look comes at least a look's time after the last, so that the grace
                    # holds only so many; the wait itself would have held 120 s and more.
                    most = int(grace / ws.BOX_LOOK_S) + 2
                    check(what + ": it ends within the bus's grace, %d looks or fewer" % most, len(looks) <= most,
                          "%d looks" % len(looks))
            finally:
                end(box)

        # The exit box answered with 退出: read or not, with window shadows or without; the bus's
        # grace made endless, so that only the sight of the unread box can answer it.
        for shadows in (False, True):
            if shadows:
                desk.spawn(["xcompmgr", "-c"], env=desk.program_env())
            for read in (True, False):
                what = "the exit box%s%s" % ("" if read else " that the bus cannot read",
                                             " with window shadows" if shadows else "")

                def drawn_so():
                    """The stand-in, once it draws shadows as asked (the compositing manager may
                    take its place on the display later than the first start)."""
                    box = start_box(desk, scratch, "Tavlio", args.exit_box, read)
                    if box.stdout.readline().strip() == ("shown with shadows" if shadows else "shown"):
                        return box
                    end(box)
                    return None
                box = ws.wait_for(drawn_so, 30, "the exit box's stand-in, %s window shadows" % (
                    "with" if shadows else "without"))
                try:
                    ws.wait_for(lambda: user.boxes(box.pid), 30, "the exit box")
                    ws.BUS_GRACE_S = 10 ** 6
                    try:
                        user.click_in_box(box.pid, "退出")
                        said = ""
                    except ws.StepFailed as err:
                        said = str(err)
                    finally:
                        ws.BUS_GRACE_S = grace
                    try:
                        out = box.communicate(timeout=30 * ws.SLACK)[0]
                    except subprocess.TimeoutExpired:
                        out = "still running"
                    check(what + ": 退出 is clicked and ends the program", not said and box.returncode == 0 and
                          "退出" in out.split(), said or "%r, status %s" % (out, box.returncode))
                finally:
                    end(box)
    except ws.StepFailed as err:
        check("the display", False, str(err))
    finally:
        if desk is not None:
            desk.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d passed, %d failed" % (len(passed), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
