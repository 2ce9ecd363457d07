#!/usr/bin/python3
"""How often the demonstration casts on a busy machine, this checkout beside a checkout of the
reference landing, the two taking turns start by start. Each start is the README's
`sudo bash scripts/run.sh --demo` without a display of the user's (it then runs on a display of
its own and ends by itself once the phone's clip has shown), beside stress-ng on twice as many
workers as processors until it is known how the start went. A start casts once the run checks
that the mirror window shows the clip; it stops at the hotspot once the run quotes the cast
window program's "ap create failed"; anything else is a failure of another kind. A start that has
done neither within the bound is asked to end as Ctrl-C asks, then killed. Each start gets one
line; what the daemon logged of the hotspot's steps (a step run late, and by how much) follows
each one that did not cast. At the end, one line:
  demo_casts_loaded: N of M starts (REF: N of M starts)

    bench/system/demorate.py --reference CHECKOUT [--runs N] [--workers N] [--bound SECONDS]
                             [--minutes M] [--quiet-machine] [--logs FOLDER]

Run as root. Each checkout's demonstration builds in its own build/; a first start without load
(--runs 1 --quiet-machine) builds both."""

import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))

# The run's own words: its check that the clip shows, and its quote of the cast window program.
CAST = "ok: the mirror window shows the clip's frame"
HOTSPOT = "ap create failed"
# What of the daemon's and the programs' logs tells how the hotspot's steps went.
LATE = re.compile(r"run late|could not run|hotspot teardown|ap create|PopenProcess fail")


class Start:
    """One demonstration from a checkout: its output as it comes, and how it ended."""

    def __init__(self, checkout, log):
        self.checkout = checkout
        self.lines = []
        self.closed = threading.Event()
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY")}
        self.log = open(log, "w")
        self.began = time.monotonic()
        self.child = subprocess.Popen(["sudo", "bash", "scripts/run.sh", "--demo"], cwd=checkout, env=env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True, errors="replace")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.child.stdout:
            self.lines.append(line.rstrip("\n"))
            self.log.write("%7.1f s  %s" % (time.monotonic() - self.began, line))
            self.log.flush()
        self.closed.set()

    def said(self, text):
        return any(text in line for line in list(self.lines))

    def outcome(self, bound):
        """'cast', 'hotspot', 'other' or 'timed out', and the seconds until it was known."""
        end = self.began + bound
        while time.monotonic() < end:
            if self.said(CAST):
                return "cast", time.monotonic() - self.began
            if self.said(HOTSPOT):
                return "hotspot", time.monotonic() - self.began
            if self.closed.is_set() and self.child.poll() is not None:
                return "other", time.monotonic() - self.began
            time.sleep(0.2)
        return "timed out", bound

    def end(self):
        """The run ends as it ends by itself, as Enter ends it or, past a bound, as Ctrl-C does;
        killed only should that not end it."""
        try:
            self.child.stdin.write("\n")
            self.child.stdin.flush()
        except OSError:
            pass
        for sig, wait in ((None, 180), (signal.SIGINT, 60), (signal.SIGKILL, 30)):
            if sig is not None and self.child.poll() is None:
                self.child.send_signal(sig)
            try:
                self.child.wait(wait)
                break
            except subprocess.TimeoutExpired:
                continue
        self.closed.wait(30)
        self.log.close()


class Load:
    """stress-ng on the given number of workers, stopped by its pid."""

    def __init__(self, workers):
        self.child = subprocess.Popen(["stress-ng", "--cpu", str(workers), "--timeout", "3600", "--quiet"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.workers() < workers:
            time.sleep(0.1)

    def workers(self):
        out = subprocess.run(["pgrep", "-c", "-P", str(self.child.pid)], stdout=subprocess.PIPE, text=True).stdout
        return int(out.strip() or 0)

    def stop(self):
        self.child.terminate()
        self.child.wait()


def daemon_lines(checkout, since):
    """What the daemon (and the cast window program) logged of the hotspot's steps, in the
    folders that runs of this checkout kept since the time given; the folders go once read."""
    found = []
    for folder in sorted(glob.glob(os.path.join(checkout, "build", "whole-system-*"))):
        if os.stat(folder).st_mtime < since:
            continue
        for name in ("tavliod.log", "nevra.log", "programs.log"):
            path = os.path.join(folder, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    found += ["%s: %s" % (name, line.rstrip()) for line in f if LATE.search(line)]
        shutil.rmtree(folder, ignore_errors=True)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reference", required=True, help="a checkout of the reference landing")
    parser.add_argument("--runs", type=int, default=10, help="starts of each checkout")
    parser.add_argument("--workers", type=int, default=2 * os.cpu_count(), help="stress-ng workers")
    parser.add_argument("--bound", type=float, default=600, help="seconds a start may take to cast or stop")
    parser.add_argument("--quiet-machine", action="store_true", help="no stress-ng")
    parser.add_argument("--minutes", type=float, default=None, help="no new pair of starts after this long")
    parser.add_argument("--logs", default=None, help="folder for each start's output")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("needs root: the demonstration makes namespaces of its own")
        return 77
    reference = os.path.abspath(args.reference)
    name = subprocess.run(["git", "-C", reference, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                          text=True).stdout.strip() or "reference"
    logs = args.logs or os.path.join(TOP, "build", "demorate-logs")
    os.makedirs(logs, exist_ok=True)
    counts = {TOP: [0, 0], reference: [0, 0]}
    began = time.monotonic()
    for run in range(args.runs):
        if args.minutes is not None and time.monotonic() - began > args.minutes * 60:
            break
        for checkout in ((TOP, reference) if run % 2 == 0 else (reference, TOP)):
            label = "this" if checkout == TOP else name
            load = None if args.quiet_machine else Load(args.workers)
            since = time.time()
            with open("/proc/loadavg") as f:
                before = f.read().split()[0]
            start = Start(checkout, os.path.join(logs, "%s-%02d.log" % (label, run)))
            try:
                outcome, took = start.outcome(args.bound)
                with open("/proc/loadavg") as f:
                    load_then = f.read().split()[0]
            finally:
                if load is not None:
                    load.stop()
                start.end()
            counts[checkout][1] += 1
            counts[checkout][0] += outcome == "cast"
            print("%s %-5s start %2d: %-9s after %5.0f s (load %s, then %s)" % (
                time.strftime("%H:%M:%S"), label, run, outcome, took, before, load_then), flush=True)
            if outcome != "cast":
                for line in daemon_lines(checkout, since) or start.lines[-5:]:
                    print("    " + line, flush=True)
            else:
                daemon_lines(checkout, since)
    suffix = "" if args.quiet_machine else "_loaded"
    print("demo_casts%s: %d of %d starts (%s: %d of %d starts)" % (
        suffix, counts[TOP][0], counts[TOP][1], name, counts[reference][0], counts[reference][1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
