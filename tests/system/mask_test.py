#!/usr/bin/python3
"""The whole-system run lays empty folders over the home folder, /opt, /run and /usr/local/sbin;
a checkout and build tree below one of them (as /root/src is for root) must stay readable, and
everything else there must be hidden. Runs in a mount namespace of its own (exit 77 where none
can be made)."""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import wholesystem  # noqa: E402


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def inner(top):
    failures = []

    def check(what, ok):
        print(("ok: " if ok else "FAILED: ") + what)
        if not ok:
            failures.append(what)

    home, opt = os.path.join(top, "home"), os.path.join(top, "opt")
    write(os.path.join(home, "src", "CMakeLists.txt"), "source")
    write(os.path.join(home, "src", "build", "cmake_install.cmake"), "install rules")
    write(os.path.join(home, ".secret"), "user data")
    write(os.path.join(opt, "old", "program"), "installed")
    # The build tree inside the checkout, named twice as the run names it.
    wholesystem.mask((home, opt), (os.path.join(home, "src"), os.path.join(home, "src", "build"),
                                   os.path.join(home, "src", "build")))
    check("the checkout stays", read(os.path.join(home, "src", "CMakeLists.txt")) == "source")
    check("the build tree stays", read(os.path.join(home, "src", "build", "cmake_install.cmake")) == "install rules")
    check("the rest of the home folder is hidden", read(os.path.join(home, ".secret")) is None)
    check("the masked folder shows only what is kept", sorted(os.listdir(home)) == ["src"])
    check("a masked folder with nothing kept is empty", os.listdir(opt) == [])
    write(os.path.join(home, "new"), "written under the mask")
    check("the masked folder takes new files", read(os.path.join(home, "new")) == "written under the mask")
    print("%d passed, %d failed" % (6 - len(failures), len(failures)))
    return 1 if failures else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--inner":
        return inner(sys.argv[2])
    if subprocess.run(["unshare", "-rm", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        print("cannot make a user and mount namespace here")
        return 77
    # Made and removed outside the namespace, where the masks are gone again.
    with tempfile.TemporaryDirectory() as top:
        return subprocess.run(["unshare", "-rm", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), "--inner", top]).returncode


if __name__ == "__main__":
    sys.exit(main())
