"""The whole run of a phone, as a user's phone goes through it with the PC.

The phone is handed the text of the PC's QR code (which the test read off the screen) and uses
what it reads: it joins the hotspot (it associates only when the SSID and passphrase of the code
give the key that the access point was configured with, and then takes the address after the
PC's on the interface it was handed), discovers the PC, asks to be admitted, pairs by the PIN
that its user types in, casts an H.264 clip on the cast session, keeps its heartbeat to the PC's
heartbeat server going once it is paired, and pairs its control channel with the PIN of the code.

Events are JSON lines on standard output, each with "event" and "t" (monotonic clock), among them
    {"event": "qr", ...fields}     {"event": "joined", "addr": ...}   {"event": "announce", ...}
    {"event": "handshake", ...}    {"event": "paired", ...}           {"event": "consult", ...}
    {"event": "cast-started"}      {"event": "input", "packet": hex}  {"event": "heartbeat", ...}
    {"event": "control-paired"}    {"event": "received", ...}         {"event": "closing", ...}
    {"event": "cast-ended", ...}   {"event": "error", "what": ...}
Standard input, one line each:
    pin <digits>        pair with this PIN
    stop-heartbeat      stop sending heartbeats (the PC's time-out follows)
    resume              let the cast go on past its next pause (--cast-arg=--pause-at or --silent-at)
    stamps              report the send time of each unit so far (--cast-arg=--stamp)
    receive [options]   take the next file that the PC offers, into --inbox
    send <path> [options]  offer this file to the PC
                        (options of filetransfer.py for that transfer, e.g. --rate or --pace)
    quit                leave
"""

import argparse
import hashlib
import json
import os
import select
import socket
import sys
import threading
import time

import cast
import discovery
import filetransfer
import pairing
import tcpchannels
import timescale
import wire

emit = discovery.emit


def _channel_emit(**fields):
    emit(fields.pop("event"), **fields)


def add_arguments(parser):
    parser.add_argument("--qr", required=True, help="the text of the PC's QR code")
    parser.add_argument("--iface", required=True, help="the phone's end of the hotspot link")
    parser.add_argument("--ap-config", required=True,
                        help="the access point's configuration, the air the phone associates over")
    parser.add_argument("--clip", required=True, help="Annex-B H.264 clip to cast")
    parser.add_argument("--fps", type=int, default=20)
    parser.add_argument("--loop", action="store_true", help="cast the clip over and over")
    parser.add_argument("--inbox", default=".", help="where files from the PC are kept")
    parser.add_argument("--device-id", default="phone-whole-run")
    parser.add_argument("--device-name", default="Pixel")
    parser.add_argument("--heartbeat-interval", type=float, default=1.0)
    parser.add_argument("--timeout", type=timescale.seconds, default=timescale.stretch(120.0),
                        help="how long each step may take; without --loop also the whole run")
    parser.add_argument("--cast-arg", action="append", default=[],
                        help="one more option for the cast (cast.py), e.g. --cast-arg=--silent-at=30")


def parse_qr(text):
    """The fields of "WIFI:T:WPA;S:<ssid>;P:<pass>;DeviceName:...;...;PinCode:<pin>;"."""
    if not text.startswith("WIFI:"):
        raise ValueError("not a hotspot code")
    fields = {}
    for part in text[len("WIFI:"):].split(";"):
        if ":" in part:
            name, value = part.split(":", 1)
            fields[name] = value
    for name in ("S", "P", "Port", "IP", "ControlPort", "PinCode"):
        if name not in fields:
            raise ValueError("the code has no %s" % name)
    return fields


def associate(ssid, passphrase, ap_config, deadline):
    """Associates as WPA2-PSK does: the key from the passphrase and SSID must be the one the
    access point runs with."""
    psk = hashlib.pbkdf2_hmac("sha1", passphrase.encode(), ssid.encode(), 4096, 32).hex()
    while time.monotonic() < deadline:
        try:
            with open(ap_config) as f:
                conf = dict(line.strip().split("=", 1) for line in f if "=" in line)
            if conf.get("ssid") == ssid and conf.get("wpa_psk") == psk:
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError("no access point with this SSID and passphrase")


class Phone:
    def __init__(self, args, qr):
        self.args = args
        self.qr = qr
        self.pc_ip = qr["IP"]
        self.my_ip = self.pc_ip.rsplit(".", 1)[0] + ".2"
        self.key = None
        self.heartbeat_on = threading.Event()
        self.control = None
        self.control_key = None
        self.control_lock = threading.Lock()
        self.session = None

    # ---- cast ----
    def serve_cast(self):
        parser = argparse.ArgumentParser()
        cast.add_arguments(parser)
        cast_args = parser.parse_args(["--key", self.key.hex(), "--h264", self.args.clip, "--paced",
                                       "--fps", str(self.args.fps), "--timeout", str(self.args.timeout)] +
                                      self.args.cast_arg)
        cast_args.timeout = self.args.timeout  # stretched once already
        control = wire.listener(self.my_ip)
        media = wire.listener(self.my_ip)
        reverse = wire.listener(self.my_ip)

        def play():
            report = {}
            try:
                control.settimeout(timescale.stretch(30))
                conn, _ = control.accept()
                conn.settimeout(self.args.timeout)
                session = cast.CastSession(conn, cast_args, self.key, report)
                self.session = session
                emit("cast-started")
                watcher = threading.Thread(target=self.watch_input, args=(session,), daemon=True)
                watcher.start()
                if self.args.loop:
                    stream = session.stream

                    def looped():
                        while True:
                            stream()
                    session.stream = looped
                session.run(media, reverse)
            except OSError as err:
                report["error"] = str(err)
            emit("cast-ended", units=report.get("units_sent", 0), error=str(report.get("error", "")))

        threading.Thread(target=play, daemon=True).start()
        return control.getsockname()[1]

    def watch_input(self, session):
        """Reports each input packet of the reverse control channel as it arrives."""
        seen = 0
        connected = False
        while True:
            reader = session.reverse
            if reader is not None:
                if not connected:
                    emit("input-connected")
                    connected = True
                while seen < len(reader.packets):
                    emit("input", packet=reader.packets[seen])
                    seen += 1
                # ident: the reader is made before it is started.
                if reader.ident is not None and not reader.is_alive() and seen == len(reader.packets):
                    emit("input-closed", errors=reader.errors)
                    return
            time.sleep(0.02)

    # ---- heartbeat ----
    def heartbeat(self):
        try:
            with socket.create_connection((self.pc_ip, int(self.qr["Port"])),
                                          timeout=timescale.stretch(10)) as sock:
                frame_id = 1
                while self.heartbeat_on.is_set():
                    sock.sendall(tcpchannels.frame(json.dumps({"OperType": "HeartbeatReq"}).encode(),
                                                   frame_id=frame_id))
                    _, _, payload = tcpchannels.read_frame(sock)
                    if frame_id == 1:
                        emit("heartbeat", text=payload.decode(errors="replace"))
                    frame_id += 1
                    time.sleep(self.args.heartbeat_interval)
                emit("heartbeat-stopped")
                # The connection stays: a silent phone, not a gone one.
                while True:
                    time.sleep(1)
        except (OSError, ValueError, wire.PeerClosed) as err:
            emit("heartbeat-closed", reason=str(err))

    # ---- control channel and files ----
    def file_args(self, extra):
        parser = argparse.ArgumentParser()
        filetransfer.add_arguments(parser)
        return parser.parse_args(["--host", self.pc_ip, "--port", self.qr["ControlPort"],
                                  "--pin", self.qr["PinCode"], "--phone-id", "d4" * 32,
                                  "--save", self.args.inbox, "--timeout", "30"] + extra)

    def open_control(self):
        args = self.file_args(["--direction", "from-pc"])
        sock = socket.create_connection((self.pc_ip, int(self.qr["ControlPort"])), timeout=timescale.stretch(10))
        key = tcpchannels.pair(sock, args)
        if key is None:
            raise RuntimeError("the control channel did not pair")
        self.control, self.control_key = sock, key
        emit("control-paired")

    def file_step(self, extra):
        def work():
            with self.control_lock:
                try:
                    args = self.file_args(extra)
                    if args.direction == "to-pc":
                        filetransfer.to_pc(self.control, self.control_key, args)
                    else:
                        filetransfer.from_pc(self.control, self.control_key, args)
                except (OSError, ValueError, wire.PeerClosed) as err:
                    emit("error", what="file transfer: %s" % err)
        threading.Thread(target=work, daemon=True).start()

    # ---- the run ----
    def run(self):
        # The deadline bounds each step up to the pairing, and the whole run of a phone that casts
        # once; a looping phone stays until it is told to quit (or its standard input ends).
        deadline = time.monotonic() + self.args.timeout
        associate(self.qr["S"], self.qr["P"], self.args.ap_config, deadline)
        discovery.join_hotspot(self.args.iface, self.my_ip + "/24", deadline)
        emit("joined", addr=self.my_ip)
        broadcast = self.pc_ip.rsplit(".", 1)[0] + ".255"
        announce = discovery.probe(broadcast, deadline)
        emit("announce", **announce)
        sock = socket.create_connection((announce["ip"], announce["port"]), timeout=timescale.stretch(10))
        sock.sendall(discovery.frame(json.dumps({"deviceId": self.args.device_id,
                                                 "deviceName": self.args.device_name}).encode()))
        sock.sendall(discovery.frame(pairing.handshake(self.args.device_name)))
        pair = pairing.Pairing(self.args.device_id, announce["deviceId"], None)
        pending = b""
        inputs = [sock, sys.stdin]
        while self.args.loop or time.monotonic() < deadline:
            ready, _, _ = select.select(inputs, [], [], 0.2)
            if sock in ready:
                try:
                    data = discovery.read_frame(sock)
                except (wire.PeerClosed, OSError):
                    # The PC ends the discovery session once the cast is under way; the phone
                    # stays, with its cast, heartbeat and control channels.
                    emit("closed")
                    inputs = [sys.stdin]
                    continue
                out, events = pair.feed(data)
                for event in events:
                    name = event.pop("event")
                    emit(name, **event)
                    if name == "paired":
                        self.key = pair.key
                        port = self.serve_cast()
                        out.append(pairing.consult(self.key, pairing.port_plaintext(port)))
                        self.heartbeat_on.set()
                        threading.Thread(target=self.heartbeat, daemon=True).start()
                    if name == "consult" and event.get("result") == 0 and self.control is None:
                        try:
                            self.open_control()
                        except (OSError, RuntimeError, ValueError, wire.PeerClosed) as err:
                            emit("error", what="control: %s" % err)
                for message in out:
                    sock.sendall(discovery.frame(message))
            if sys.stdin in ready:
                chunk = os.read(sys.stdin.fileno(), 4096)
                if not chunk:
                    return 0
                pending += chunk
                while b"\n" in pending:
                    raw, pending = pending.split(b"\n", 1)
                    line = raw.decode().strip()
                    if line.startswith("pin "):
                        for message in pair.start(pin=line[4:].strip()):
                            sock.sendall(discovery.frame(message))
                    elif line == "stop-heartbeat":
                        self.heartbeat_on.clear()
                    elif line.split(" ", 1)[0] == "receive" and self.control is not None:
                        self.file_step(["--direction", "from-pc"] + line.split()[1:])
                    elif line.startswith("send ") and self.control is not None:
                        path, _, options = line[5:].partition(" --")
                        extra = ("--" + options).split() if options else []
                        self.file_step(["--direction", "to-pc", "--file", path] + extra)
                    elif line == "resume" and self.session is not None:
                        self.session.resume()
                    elif line == "stamps" and self.session is not None:
                        sender = getattr(self.session, "sender", None)
                        emit("stamps", sent_ns=list(sender.sent_ns) if sender is not None else [])
                    elif line == "quit":
                        return 0
        emit("error", what="timeout")
        return 1


def run(args):
    # In this run the channels' events go through the same lock as ours: threads print side by
    # side. (Only here: simphone.py imports every channel for every run.)
    tcpchannels.emit = _channel_emit
    filetransfer.emit = _channel_emit
    try:
        qr = parse_qr(args.qr)
        emit("qr", **{k: v for k, v in qr.items() if k not in ("P", "PinCode")})
        return Phone(args, qr).run()
    except Exception as exc:  # reported to the test, which decides
        emit("error", what="%s: %s" % (type(exc).__name__, exc))
        return 1
