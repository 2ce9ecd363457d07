#!/usr/bin/python3
"""Latency, CPU and memory of the cast road against a plain low-latency player, in one run.

The installed suite runs as in the whole-system test (tests/system/wholesystem.py: namespaces,
Xvfb with openbox, the fake Wi-Fi machine, the simulated phone behind the hotspot), with a
compiled stand-in for iw. The phone casts a clip whose frames carry their number (ten blocks
along the top, tests/support/numberedclip.sh): a lead of 30 frames, then a round at 30 fps and
a round at 60 fps, the stream standing still between them. The reference is GStreamer's
    tcpserversrc ! rtpstreamdepay ! rtph264depay ! avdec_h264 max-threads=1 ! videoscale
        ! videoconvert ! ximagesink sync=false
fed the same clip as RTP over TCP on loopback by bench/system/rtpsender.py, scaled to the size
the suite draws; its rounds alternate with the suite's. A small X client (framereader.c) reads the
number off the screen with XShmGetImage for each of them; the latency of a frame is from the
write of its last packet to the first time its number is on the screen.

Printed as "name: value unit" lines: p50 and p99 latency, frames never shown, CPU of the
programs' own threads and of every process they started (TreeCpu), peak RSS, the ratios to the reference, and the idle
CPU of the cast window program with the QR code shown. The QR code and the hotspot behind it are renewed about once a
minute, idle's largest cost: the idle figures span two whole renewal periods, from just before one renewal to just
before the third (told by the program's log line), and each is printed twice, beside each other: steady (from a while
after the first renewal to just before the second) and over the whole two periods.
"""

import argparse
import json
import os
import socket
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
import wholesystem as ws  # noqa: E402

LEAD = 30
# (rate, first unit, end unit): each round follows a still stretch.
ROUNDS = [(30, LEAD, LEAD + 300), (60, LEAD + 300, LEAD + 900)]
# Idle: renewals are told by this line of the cast window program's log. The whole period begins
# RENEWAL_LEAD seconds before a renewal and ends as long before the third; the steady stretch
# begins RENEWAL_SETTLE seconds after the first and ends RENEWAL_LEAD seconds before the second.
RENEWAL_LINE = "time to refresh qrcode"
RENEWAL_LEAD = 2
RENEWAL_SETTLE = 10
# Three renewals come within about three minutes (one a minute); a run that sees fewer by then
# prints the whole-period figures as nan and the steady ones over what it saw.
IDLE_LIMIT = 240
IDLE_SECONDS = None
if os.environ.get("NEVRA_BENCH_SMOKE"):
    # The smoke run of the test command: a second of each rate shows the run still works; a
    # second of idle gives the steady figures, none the whole-period ones.
    ROUNDS = [(30, LEAD, LEAD + 30), (60, LEAD + 30, LEAD + 90)]
    IDLE_SECONDS = 1
CLIP_SIZE = ws.CLIP_SIZE
TICK = os.sysconf("SC_CLK_TCK")


def proc_stat(pid):
    """(parent, start time, own threads' ticks, reaped children's ticks) of a process; None once
    it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[1]), int(fields[19]), int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14])


class TreeCpu:
    """CPU ticks of a program and of every process it started, their own descendants included,
    from the moment it is made: the program's own threads, its reaped children (each of which
    holds what it reaped in turn), and the descendants still running or not reaped into a counted
    process (one left to the namespace's init when its parent ended). /proc is read every POLL
    seconds so that a descendant which outlives its parent is known before it is handed on."""

    POLL = 0.1

    def __init__(self, pid):
        self.pid = pid
        self.known = {}   # (pid, start time) of each descendant seen: (parent, own and reaped ticks)
        self.lost = 0     # ticks of descendants that ended outside the counted tree
        self.own = self.reaped = 0
        self.lock = threading.Lock()
        self.quit = threading.Event()
        self._poll()
        self.base = self._totals()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.quit.wait(self.POLL):
            self._poll()

    def _poll(self):
        stats = {}
        for name in os.listdir("/proc"):
            if name.isdigit():
                stat = proc_stat(int(name))
                if stat is not None:
                    stats[int(name)] = stat
        children = {}
        for pid, stat in stats.items():
            children.setdefault(stat[0], []).append(pid)
        tree, stack = set(), [self.pid]
        while stack:
            for child in children.get(stack.pop(), []):
                if child not in tree:
                    tree.add(child)
                    stack.append(child)
        with self.lock:
            alive = {(pid, stat[1]): stat for pid, stat in stats.items()
                     if pid in tree or (pid, stat[1]) in self.known}
            # One that ended under a parent of the tree is held by that parent's reaped ticks; one
            # that had been handed on to init ends outside the tree and is added by itself.
            counted = {self.pid} | {pid for pid, _ in alive} | {pid for pid, _ in self.known}
            for key, (parent, ticks) in list(self.known.items()):
                if key not in alive:
                    if parent not in counted:
                        self.lost += ticks
                    del self.known[key]
            for key, stat in alive.items():
                self.known[key] = (stat[0], stat[2] + stat[3])
            own = stats.get(self.pid)
            if own is not None:
                self.own, self.reaped = own[2], own[3]

    def _totals(self):
        with self.lock:
            return self.own, self.reaped + self.lost + sum(ticks for _, ticks in self.known.values())

    def now(self):
        """Own threads' and children's ticks since the start, as of the last poll."""
        own, children = self._totals()
        return own - self.base[0], children - self.base[1]

    def stop(self):
        """Own threads' and children's ticks since the start."""
        self.quit.set()
        self.thread.join()
        self._poll()
        return self.now()


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def percentile(values, share):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


class Reader:
    """framereader on one strip of the screen; the numbers it saw with their times."""

    def __init__(self, machine, tool, env, strip):
        self.seen = []
        self.lock = threading.Lock()
        self.child = machine.spawn([tool] + [str(v) for v in strip], env=env, stdout=subprocess.PIPE,
                                   text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.child.stdout:
            number, at = line.split()
            with self.lock:
                self.seen.append((int(number), int(at)))

    def shows(self, number):
        with self.lock:
            return bool(self.seen) and self.seen[-1][0] == number

    def first_seen(self, since_ns):
        out = {}
        with self.lock:
            for number, at in self.seen:
                if at >= since_ns and number not in out:
                    out[number] = at
        return out

    def stop(self):
        self.child.terminate()
        self.child.wait(5)


def make_clip(path):
    w, h = CLIP_SIZE
    # The whole-system test's four quarters, by which its search finds the picture on the screen.
    quarters = ",".join("drawbox=x=%d:y=%d:w=%d:h=%d:color=0x%02x%02x%02x:t=fill" % (
        (i % 2) * w // 2, (i // 2) * h // 2, w // 2, h // 2, *c) for i, c in enumerate(ws.QUARTERS))
    ws.run(["bash", os.path.join(SOURCE, "tests", "support", "numberedclip.sh"), path, str(w), str(h),
            str(ROUNDS[-1][2]), "30", "0", str(LEAD), quarters])


def strip_of(rect):
    """The number strip above the quarters' bounding box: the top eighth of the picture."""
    x, y, w, h = rect
    height = round(h * 8 / 7)
    return x, y + h - height, w, height - h


def compile_tools(folder):
    framereader = os.path.join(folder, "framereader")
    ws.run(["cc", "-O2", "-o", framereader, os.path.join(HERE, "framereader.c"), "-lX11", "-lXext"])
    os.makedirs(os.path.join(folder, "bin"))
    # The whole-system run's wrapper, which names the stand-in's state: the cast launcher hands
    # the cast window program no variable of the test's own.
    fallback = os.path.join(ws.WORK, "fakebin", "iw")
    ws.run(["cc", "-O2", "-DFALLBACK_IW=\"%s\"" % fallback, "-o", os.path.join(folder, "bin", "iw"),
            os.path.join(HERE, "iwstub.c"), "-l:libnl-genl-3.so.200", "-l:libnl-3.so.200"])
    return framereader


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_suite(machine, user, clip):
    """The launcher to the QR code: the assistant's agreement and start buttons."""
    env = machine.program_env()
    log = open(ws.WORK + "/programs.log", "w")
    machine.launcher = machine.spawn([ws.LAUNCHER], env=env, stdout=log, stderr=log)
    tavlio = machine.launcher.pid
    user.click(tavlio, 60, name="我同意以上条款")
    user.click(tavlio, name="开始", role="push button")
    user.click(tavlio, name="开始投屏")
    qr = ws.read_qr(user)
    core = ws.wait_for(lambda: ws.pid_of("PivoraCore"), 10, "the cast window program")
    return qr, core


def idle_figures(machine, core, figures):
    """Idle CPU with the QR code shown, steady and over two whole renewal periods."""
    # The window has settled once the QR code is read; the pollers run from then on.
    time.sleep(2)
    log = os.path.join(machine.home, "Tavlio", "log", "nevra.log")
    offset = os.path.getsize(log) if os.path.exists(log) else 0
    meter = TreeCpu(core)
    start = time.monotonic()
    samples = [(start, 0, 0)]  # (time, own ticks, children's ticks) since the start
    renewals = []
    limit = start + (IDLE_SECONDS if IDLE_SECONDS is not None else IDLE_LIMIT * ws.SLACK)
    while time.monotonic() < limit and len(renewals) < 3:
        time.sleep(0.5)
        samples.append((time.monotonic(), *meter.now()))
        if os.path.exists(log):
            if os.path.getsize(log) < offset:
                offset = 0  # the log was started anew
            with open(log, "rb") as f:
                f.seek(offset)
                text = f.read()
            # Whole lines only: a line being written is read again next time.
            lines = text[:text.rfind(b"\n") + 1]
            offset += len(lines)
            renewals += [samples[-1][0]] * lines.count(RENEWAL_LINE.encode())
    samples.append((time.monotonic(), *meter.stop()))

    def at(moment):
        """The ticks of the last sample at or before the moment."""
        return max((s for s in samples if s[0] <= moment), key=lambda s: s[0])

    def cpu(begin, end):
        first, last = at(begin), at(end)
        seconds = last[0] - first[0]
        if seconds <= 0:
            return float("nan"), float("nan")
        return (100.0 * (last[1] - first[1]) / TICK / seconds,
                100.0 * (last[2] - first[2]) / TICK / seconds)

    if len(renewals) >= 2:
        steady = cpu(renewals[0] + RENEWAL_SETTLE, renewals[1] - RENEWAL_LEAD)
    else:
        steady = cpu(start, samples[-1][0])
    if len(renewals) >= 3:
        whole = cpu(renewals[0] - RENEWAL_LEAD, renewals[2] - RENEWAL_LEAD)
        period = (renewals[2] - renewals[0]) / 2
    else:
        whole, period = (float("nan"), float("nan")), float("nan")
    for n, part in enumerate(("own threads", "children")):
        figures.append(("idle cpu with the QR code shown, %s, steady" % part, steady[n], "% of a core"))
        figures.append(("idle cpu with the QR code shown, %s, whole QR period" % part, whole[n], "% of a core"))
    figures.append(("idle cpu with the QR code shown, together, steady", sum(steady), "% of a core"))
    figures.append(("idle cpu with the QR code shown, together, whole QR period", sum(whole), "% of a core"))
    figures.append(("QR renewals seen while idle", len(renewals), "renewals"))
    figures.append(("QR period", period, "s"))
    return renewals[-1] if renewals else None


def renewed_qr(user, renewal):
    """The code on screen once the renewal at that moment is through: it has had a while to
    rebuild the hotspot and put up its code (for a few seconds the old code and hotspot stay), the
    hotspot runs with the code's passphrase (the phone checks the same) and its link is there."""
    time.sleep(max(0.0, renewal + RENEWAL_SETTLE * ws.SLACK - time.monotonic()))

    def ready():
        qr = ws.read_qr(user)
        secrets = ws.hotspot_secrets(qr)
        try:
            with open(ws.AP_CONFIG) as f:
                conf = dict(line.strip().split("=", 1) for line in f if "=" in line)
        except OSError:
            return None
        if not secrets or conf.get("ssid") != ws.qr_fields(qr).get("S") or conf.get("wpa_psk") != secrets[1]:
            return None
        if ws.PHONE_IFACE not in ws.run(["ip", "link", "show", ws.PHONE_IFACE], check=False):
            return None
        return qr
    return ws.wait_for(ready, 60, "the renewed hotspot and its code")


def pair_and_cast(machine, user, qr, core, clip):
    extra = ["--fps", str(ROUNDS[0][0]), "--timeout", "900", "--cast-arg=--stamp",
             "--cast-arg=--silent-at=%d" % LEAD]
    for fps, first, end in ROUNDS:
        extra += ["--cast-arg=--fps-from=%d:%d" % (first, fps), "--cast-arg=--silent-at=%d" % end]
    phone = machine.phone = ws.Phone(machine, qr, clip, False, extra)
    phone.wait("joined", 30)
    phone.wait("announce", 30)
    user.click(core, 30, name="信任此设备，下次快捷连接")
    user.click(core, name="允许")
    pin = user.widget(core, 30, match=lambda n: len(n) == 7 and n[3] == " " and (n[:3] + n[4:]).isdigit())
    phone.command("pin " + pin.name.replace(" ", ""))
    phone.wait("paired", 30)
    if phone.wait("consult", 30).get("result") != 0:
        raise ws.StepFailed("the cast port was refused")
    return phone


def reader_on(machine, env, tool, locate, number, what):
    """A reader on the strip of the picture that locate finds, once it reads this number there."""
    deadline = time.monotonic() + 60 * ws.SLACK
    while time.monotonic() < deadline:
        rect = locate()
        if rect is None:
            time.sleep(0.2)
            continue
        reader = Reader(machine, tool, env, strip_of(rect))
        limit = time.monotonic() + 5
        while time.monotonic() < limit:
            if reader.shows(number):
                return reader, rect
            time.sleep(0.05)
        reader.stop()
    raise ws.StepFailed("%s never showed frame %d" % (what, number))


def suite_stamps(phone, count):
    """The phone's send times of its units, once it has sent count of them."""
    def stamps():
        before = len(phone.all("stamps"))
        phone.command("stamps")
        ws.wait_for(lambda: len(phone.all("stamps")) > before, 10, "the phone's stamps")
        sent = phone.all("stamps")[-1]["sent_ns"]
        return sent if len(sent) >= count else None
    return ws.wait_for(stamps, 120, "the phone's round")


def round_figures(name, fps, first, end, sent, reader, since, figures):
    seen = reader.first_seen(since)
    latencies = [(seen[n] - sent[n]) / 1e6 for n in range(first, end) if n in seen]
    figures.append(("%s latency p50 at %d fps" % (name, fps), percentile(latencies, 0.5), "ms"))
    figures.append(("%s latency p99 at %d fps" % (name, fps), percentile(latencies, 0.99), "ms"))
    figures.append(("%s frames never shown at %d fps" % (name, fps), end - first - len(latencies), "frames"))


def run_round(name, fps, first, end, pid, go, sent_of, reader, figures):
    """One round: the stream goes on, every unit is sent, and the last is shown (or 3 s pass)."""
    meter = TreeCpu(pid)
    since = time.monotonic_ns()
    start = time.monotonic()
    go()
    sent = sent_of()
    last_sent = max(sent[n] for n in range(first, end)) / 1e9
    while not reader.shows(end - 1) and time.monotonic() < last_sent + 3:
        time.sleep(0.01)
    own, children = meter.stop()
    seconds = time.monotonic() - start
    round_figures(name, fps, first, end, sent, reader, since, figures)
    figures.append(("%s cpu own threads at %d fps" % (name, fps), 100.0 * own / TICK / seconds, "% of a core"))
    figures.append(("%s cpu children at %d fps" % (name, fps), 100.0 * children / TICK / seconds, "% of a core"))


_moved = set()


def reference_window(user, size):
    """The reference's window once it shows a picture of this size, moved once to the top-left
    corner away from the cast window; its picture's quarters' bounding box."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^gst-launch"], env=user.env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
    for window in out:
        geometry = user.window_geometry(window)
        if geometry is not None and geometry[2:] == size:
            if window not in _moved:
                _moved.add(window)
                subprocess.run(["xdotool", "windowmove", "--sync", window, "0", "0"], env=user.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                return None
            return quarters_box(user, geometry)
    return None


def quarters_box(user, geometry):
    x, y, w, h = geometry
    strip = round(h / 8)
    return x, y + strip, w, h - strip


def inner(args):
    import tempfile
    # Screenshots go to the build tree, as the whole-system run keeps them.
    shots = tempfile.mkdtemp(prefix="latency-", dir=os.path.abspath(args.build))
    machine = ws.Machine(os.path.abspath(args.build), False, shots)
    figures = []
    status = 1
    try:
        machine.set_up()
        tools = ws.WORK + "/bench"
        os.makedirs(tools)
        framereader = compile_tools(tools)
        machine.env["PATH"] = tools + "/bin:" + machine.env["PATH"]
        machine.start_display()
        user = ws.User(machine, shots)
        env = machine.program_env()
        clip = ws.WORK + "/numbered.h264"
        make_clip(clip)

        qr, core = start_suite(machine, user, clip)
        renewal = idle_figures(machine, core, figures)
        if renewal is not None:
            qr = renewed_qr(user, renewal)
        phone = pair_and_cast(machine, user, qr, core, clip)
        suite, rect = reader_on(machine, env, framereader, lambda: ws.find_picture(user, core), LEAD - 1,
                                "the cast window")
        _, _, width, height = rect
        size = (width, round(height * 8 / 7))

        port = free_port()
        gst = machine.spawn(["gst-launch-1.0", "-q", "tcpserversrc", "host=127.0.0.1", "port=%d" % port, "!",
                             "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264", "!",
                             "rtpstreamdepay", "!", "rtph264depay", "!", "avdec_h264", "max-threads=1", "!",
                             "videoscale", "!", "video/x-raw,width=%d,height=%d" % size, "!", "videoconvert", "!",
                             "ximagesink", "sync=false"], env=env, stdout=subprocess.DEVNULL)
        segments = ["--segment=0:%d:%d" % (LEAD, ROUNDS[0][0])]
        segments += ["--segment=%d:%d:%d" % (first, end, fps) for fps, first, end in ROUNDS]
        sender = machine.spawn([ws.PYTHON, os.path.join(HERE, "rtpsender.py"), "--port", str(port), "--clip", clip]
                               + segments, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        sender_lines = []

        def sender_read():
            for line in sender.stdout:
                sender_lines.append(json.loads(line))
        threading.Thread(target=sender_read, daemon=True).start()
        reference, _ = reader_on(machine, env, framereader, lambda: reference_window(user, size), LEAD - 1,
                                 "the reference")

        for n, (fps, first, end) in enumerate(ROUNDS):
            run_round("suite", fps, first, end, core, lambda: phone.command("resume"),
                      lambda: suite_stamps(phone, end), suite, figures)

            def go():
                sender.stdin.write("\n")
                sender.stdin.flush()

            def sent_of(segment=n + 1):
                found = ws.wait_for(lambda: next((s for s in sender_lines if s["segment"] == segment), None),
                                    120, "the reference's round")
                return {int(k): v for k, v in found["sent_ns"].items()}
            run_round("reference", fps, first, end, gst.pid, go, sent_of, reference, figures)

        figures.append(("suite peak rss of PivoraCore", peak_rss_mb(core), "MB"))
        figures.append(("reference peak rss", peak_rss_mb(gst.pid), "MB"))
        suite.stop()
        reference.stop()
        status = 0
    except ws.StepFailed as err:
        print("the run failed: %s" % err)
        try:
            print("screenshot: " + ws.User(machine, shots).save_shot("failure"))
        except Exception:  # the display may be gone
            pass
        if machine.phone is not None:
            print("phone events:\n" + machine.phone.dump()[-4000:])
        log = ws.WORK + "/programs.log"
        if os.path.exists(log):
            print("programs' output:\n" + open(log, errors="replace").read()[-4000:])
    finally:
        if machine.phone is not None:
            machine.phone.end()
        machine.stop_children()
    values = dict((name, value) for name, value, _ in figures)
    # Each figure of the suite's rounds is printed with the reference's beside it.
    units = dict((name, unit) for name, _, unit in figures)
    printed = set()
    for name, _, _ in figures:
        pair = [name]
        if name.startswith("suite "):
            pair.append("reference " + name[len("suite "):])
        for one in pair:
            if one in values and one not in printed:
                printed.add(one)
                print(("%s: %d %s" if units[one] in ("frames", "renewals") else "%s: %.1f %s")
                      % (one, values[one], units[one]))
    for fps, _, _ in ROUNDS:
        for what in ("latency p50", "latency p99", "cpu own threads"):
            suite = values.get("suite %s at %d fps" % (what, fps))
            reference = values.get("reference %s at %d fps" % (what, fps))
            if suite is not None and reference:
                print("%s ratio to the reference at %d fps: %.2f x" % (what, fps, suite / reference))
        suite = [values.get("suite cpu %s at %d fps" % (part, fps)) for part in ("own threads", "children")]
        reference = [values.get("reference cpu %s at %d fps" % (part, fps)) for part in ("own threads", "children")]
        if None not in suite and None not in reference and sum(reference) > 0:
            print("cpu with children ratio to the reference at %d fps: %.2f x" % (fps, sum(suite) / sum(reference)))
    suite = values.get("suite peak rss of PivoraCore")
    reference = values.get("reference peak rss")
    if suite is not None and reference:
        print("peak rss ratio to the reference: %.2f x" % (suite / reference))
    if status == 0:
        shutil.rmtree(shots, ignore_errors=True)
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build folder whose install rules are used")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inner:
        return inner(args)
    inner_argv = [ws.PYTHON, os.path.abspath(__file__), "--inner", "--build", os.path.abspath(args.build)]
    bus = os.path.join(SOURCE, "tests", "support", "with-system-bus.sh")
    return subprocess.run(["unshare", "-rnmpf", "--mount-proc", "--propagation", "private",
                           "/bin/bash", "-c", '"$@"; exit $?', "pid1", bus] + inner_argv).returncode


if __name__ == "__main__":
    sys.exit(main())
