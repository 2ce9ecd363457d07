#!/usr/bin/python3
"""The demonstration as the README gives it, sudo bash scripts/run.sh --demo, from a terminal of a
desktop user's session: a user of the test's own whose display lets in only holders of its cookie,
a 0600 file in the user's own home, with a compositing manager. It builds as the user (cmake is a
stand-in that uses the test's build tree) and installs as root; it casts a clip that moves, the
phone takes a file that the user drops on the mirror window, Enter in the terminal ends it, and it
changes nothing on the display (the root window is never painted), fails no check that the
compositor's shadows would spoil, and prints no path that lies inside its namespaces. The trusted
phone's record is removed while it casts: the one failed check, after which the run keeps its
screenshot and logs in a folder of the user's, which it names and lists.

    demo_test.py --build BUILD_DIR --drag-source TAVLIO_DRAGSOURCE
"""

import argparse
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


def descendant(pid, name):
    """The process of that name below pid, or None."""
    children = {}
    for entry in (e for e in os.listdir("/proc") if e.isdigit()):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
        except (OSError, IndexError):
            continue
        children.setdefault(int(fields[1]), []).append((int(entry), comm))
    todo = [pid]
    while todo:
        for child, comm in children.get(todo.pop(), []):
            if comm == name:
                return child
            todo.append(child)
    return None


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
                'Defaults:%s env_keep += "NEVRA_TEST_TIME_SCALE"\n'
                '%s ALL=(ALL) NOPASSWD: ALL\n' % (name, fakes, name, name))
    os.chmod("/etc/sudoers.d/" + name, 0o440)
    return name, home


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--drag-source", required=True)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if os.geteuid() != 0 or subprocess.run(["unshare", "-rnmpf", "--mount-proc", "true"],
                                           stderr=subprocess.DEVNULL).returncode != 0:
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
    children = []
    demo = None
    number = lock = None
    real_cmake = shutil.which("cmake")
    scratch = tempfile.mkdtemp(prefix="nevra-demo-test-")
    try:
        ws.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "none", scratch])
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
        # The stand-in cmake: it notes who calls it; the build is the test's build tree, whose
        # install rules it runs for an install.
        calls = os.path.join(scratch, "cmake-calls")
        with open(os.path.join(fakes, "cmake"), "w") as f:
            f.write('#!/bin/bash\necho "$(id -un) cmake $*" >>%s\n'
                    'case $1 in\n'
                    '    --install) shift 2; exec %s --install %s "$@" ;;\n'
                    '    -S) mkdir -p build ;;\n'
                    'esac\n' % (calls, real_cmake, os.path.abspath(args.build)))
        open(calls, "w").close()
        os.chmod(calls, 0o666)
        # Whatever paints the root window is noted: the demonstration must not.
        painted = os.path.join(scratch, "painted")
        with open(os.path.join(fakes, "xsetroot"), "w") as f:
            f.write("#!/bin/sh\necho \"xsetroot $*\" >>%s\n" % painted)
        for tool in ("cmake", "xsetroot"):
            os.chmod(os.path.join(fakes, tool), 0o755)

        # The user's desktop: a display that lets in only holders of its cookie, kept in the user's
        # ~/.Xauthority (0600, in a home only the user may enter), with a window manager and a
        # compositing manager.
        number, lock = ws.reserve_display()
        cookie = os.path.join(home, ".Xauthority")
        ws.run(["xauth", "-q", "-f", cookie, "add", ":%d" % number, ".", os.urandom(16).hex()])
        ws.run(["chown", user + ":", cookie])
        os.chmod(cookie, 0o600)
        read_end, write_end = os.pipe()
        children.append(subprocess.Popen(["Xvfb", ":%d" % number, "-auth", cookie, "-displayfd", str(write_end),
                                          "-noreset", "-nolisten", "tcp", "-screen", "0", "%dx%dx24" % ws.SCREEN],
                                         pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL))
        os.close(write_end)
        with os.fdopen(read_end) as ready:
            if not ready.readline().strip():
                print("Xvfb did not start")
                return 1
        env = dict(os.environ, DISPLAY=":%d" % number, XAUTHORITY=cookie)
        children.append(subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL))
        ws.wait_for(lambda: "window id #" in ws.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False,
                                                    env=env), 20, "the window manager")
        children.append(subprocess.Popen(["xcompmgr", "-c"], env=env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL))
        # The README's command, from a terminal of the user's session.
        session = ["HOME=" + home, "USER=" + user, "LOGNAME=" + user, "PATH=/usr/local/bin:/usr/bin:/bin",
                   "DISPLAY=:%d" % number, "LANG=C.UTF-8",
                   "NEVRA_TEST_TIME_SCALE=" + os.environ.get("NEVRA_TEST_TIME_SCALE", "")]
        demo = subprocess.Popen(["runuser", "-u", user, "--", "env", "-i"] + session +
                                ["sudo", "bash", os.path.join(checkout, "scripts", "run.sh"), "--demo"],
                                cwd=checkout, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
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
                # The trusted phone's record goes while the cast runs: the run's one failed check,
                # after which it keeps what it saw.
                tavlio = descendant(demo.pid, "Tavlio")
                store = "/proc/%s/root/root/Tavlio/Pivora/others/2e5e9c1f131587ab665a2f38ec73e412" % tavlio
                try:
                    os.unlink(store)
                except OSError as err:
                    failures.append("cannot remove the trust store %s: %s" % (store, err))
                demo.stdin.write("\n")
                demo.stdin.flush()
            status = demo.wait(120 * ws.SLACK)
        except (ws.StepFailed, subprocess.TimeoutExpired) as err:
            failures.append(str(err))
            status = None
        lines = out.all()
        if status != 1:
            failures.append("the demonstration ended with %s, not 1 for its one failed check" % status)
        failed = [line for line in lines if line.startswith("FAILED")]
        if len(failed) != 1 or not failed[0].startswith("FAILED: the phone stays trusted"):
            failures.append("failed checks: %r" % failed)
        # What the user is told before the failed run's report, which quotes the logs.
        report = next((i for i, line in enumerate(lines) if line.endswith("/failure.png")), len(lines))
        for line in lines[:report]:
            if ws.WORK in line:
                failures.append("a path inside the namespaces: " + line)
        if out.find("ok: the mirror window shows the clip moving") is None:
            failures.append("the clip was not seen moving")
        if os.path.exists(painted):
            failures.append("the root window was painted: " + open(painted).read().strip())
        # The failed run names the folder, which the user owns, and lists what it holds.
        kept = out.find("the failed run's screenshots and logs are in ")
        folder, _, listed = (kept or "").partition("are in ")[2].partition(": ")
        held = sorted(os.listdir(folder)) if folder and os.path.isdir(folder) else []
        if (os.path.dirname(folder) != os.path.join(checkout, "build") or listed.split(", ") != held or
                not {"failure.png", "tavlio.log", "programs.log", "phone-events.txt"} <= set(held)):
            failures.append("the failed run's folder: %r holds %r" % (kept, held))
        owners = {os.stat(os.path.join(folder, f)).st_uid for f in held + ["."]} if held else set()
        if owners != {pwd.getpwnam(user).pw_uid}:
            failures.append("the failed run's folder belongs to %r, not to %s" % (owners, user))
        # The user built in the checkout, and only the install ran as root.
        who = open(calls).read().splitlines()
        if [c.split()[0] for c in who] != [user, user, "root"] or os.stat(os.path.join(checkout, "build")).st_uid != \
                pwd.getpwnam(user).pw_uid:
            failures.append("cmake was called as: %r" % who)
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
        if lock is not None:
            ws.release_display(number, lock)
            if os.path.exists("/tmp/.nevra-display-%d.lock" % number):
                failures.append("the display's lock file stays")
        subprocess.run(["umount", "-l", scratch])
        os.rmdir(scratch)
    for failure in failures:
        print("FAIL: " + failure)
    if not failures:
        print("the demonstration left the display as it was")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
