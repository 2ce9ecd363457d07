#!/usr/bin/python3
"""The demonstration (scripts/run.sh --demo, which runs wholesystem.py --demo) on a display that it
did not start, as on a user's desktop with a compositing manager: it casts a clip that moves,
the phone takes a file that the user drops on the mirror window, Enter in the terminal ends it,
and it changes nothing on the display (the root window is never painted), fails no check that
the compositor's shadows would spoil, and prints no path that lies inside its namespaces.

    demo_test.py --build BUILD_DIR --drag-source TAVLIO_DRAGSOURCE
"""

import argparse
import os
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
    """The demonstration's standard output, line by line, as it comes."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--drag-source", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0 or subprocess.run(["unshare", "-rnmpf", "--mount-proc", "true"],
                                           stderr=subprocess.DEVNULL).returncode != 0:
        print("cannot make user, network, mount and process namespaces here")
        return 77

    failures = []
    children = []
    demo = None
    scratch = tempfile.mkdtemp(prefix="nevra-demo-test-")
    try:
        # The user's desktop: a display with a window manager and a compositing manager.
        number, lock = ws.reserve_display()
        read_end, write_end = os.pipe()
        children.append(subprocess.Popen(["Xvfb", ":%d" % number, "-displayfd", str(write_end), "-noreset",
                                          "-nolisten", "tcp", "-screen", "0", "%dx%dx24" % ws.SCREEN],
                                         pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL))
        os.close(write_end)
        with os.fdopen(read_end) as ready:
            if not ready.readline().strip():
                print("Xvfb did not start")
                return 1
        env = dict(os.environ, DISPLAY=":%d" % number)
        env.pop("XAUTHORITY", None)
        children.append(subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL))
        ws.wait_for(lambda: "window id #" in ws.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False,
                                                    env=env), 20, "the window manager")
        children.append(subprocess.Popen(["xcompmgr", "-c"], env=env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL))
        # Whatever paints the root window is noted: the demonstration must not.
        fakes = os.path.join(scratch, "bin")
        os.makedirs(fakes)
        painted = os.path.join(scratch, "painted")
        with open(os.path.join(fakes, "xsetroot"), "w") as f:
            f.write("#!/bin/sh\necho \"xsetroot $*\" >>%s\n" % painted)
        os.chmod(os.path.join(fakes, "xsetroot"), 0o755)
        demo_env = dict(env, PATH=fakes + ":" + env["PATH"])
        demo = subprocess.Popen([ws.PYTHON, os.path.join(HERE, "wholesystem.py"), "--build", args.build, "--demo"],
                                env=demo_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, bufsize=1, start_new_session=True)
        out = Output(demo.stdout)
        try:
            ws.wait_for(lambda: out.find("press Enter") or demo.poll() is not None, 300,
                        "the demonstration's cast")
            if demo.poll() is None:
                # The user drops a file on the mirror window; the phone takes it.
                dropped = os.path.join(scratch, "notes.bin")
                with open(dropped, "wb") as f:
                    f.write(os.urandom(150000))
                source = drop_file(env, args.drag_source, dropped, tallest_window(env, "Synqora"))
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
                demo.stdin.write("\n")
                demo.stdin.flush()
            status = demo.wait(120 * ws.SLACK)
        except (ws.StepFailed, subprocess.TimeoutExpired) as err:
            failures.append(str(err))
            status = None
        lines = out.all()
        if status != 0:
            failures.append("the demonstration ended with %s" % status)
        for line in lines:
            if line.startswith("FAILED"):
                failures.append("a failed check: " + line)
            if ws.WORK in line:
                failures.append("a path inside the namespaces: " + line)
        if out.find("ok: the mirror window shows the clip moving") is None:
            failures.append("the clip was not seen moving")
        if os.path.exists(painted):
            failures.append("the root window was painted: " + open(painted).read().strip())
        os.close(lock)
        if failures:
            print("the demonstration said:\n" + "\n".join(lines))
    finally:
        # A demonstration that did not end takes its namespaces down with it: their first
        # process is in its process group.
        if demo is not None and demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        subprocess.run(["rm", "-rf", scratch])
    for failure in failures:
        print("FAIL: " + failure)
    if not failures:
        print("the demonstration left the display as it was")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
