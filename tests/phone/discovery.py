"""Discovery channel: the phone finds the PC on the hotspot and opens a session with it.

The phone joins the hotspot (optionally configuring its own interface first, when it runs in a
network namespace of its own), sends a probe to the hotspot's broadcast address, reads the PC's
announcement, connects to the announced address and port, names itself in its first frame and
then exchanges frames: every frame is a 32-bit big-endian length and that many bytes.

Events go to standard output as one JSON object a line, each with "t", the monotonic clock:
    {"event": "joined", "addr": ...}            interface configured
    {"event": "probe"}                           the first probe goes out
    {"event": "announce", "deviceId": ..., "deviceName": ..., "ip": ..., "port": n, "from": ...}
    {"event": "connected"}                       TCP connection made
    {"event": "session", "local": ...}           connected and named
    {"event": "frame", "text": ...}              one frame from the PC
    {"event": "closed"}                          the PC closed the session
    {"event": "left"}                            the phone closed the session on request
    {"event": "refused"}                         the PC closed the session before any frame
    {"event": "error", "what": ...}
    {"event": "input", "kind": ..., ...}         one reverse-control packet of the cast (cast.describe_input)
Standard input, one line each: "send <text>" sends a frame, "close" ends the session while the
phone stays on the hotspot until its input ends; with --pair, "pin <digits>" starts an exchange
with that PIN and "consult <hex>" sends a consult of that plaintext under the agreed key;
"resume" lets the cast of --cast-clip go on past its next --pause-at.
With --pair the pairing events of pairing.Pairing are reported too.
"""

import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

import pairing
import timescale
from wire import recv_exact, PeerClosed

DISCOVERY_PORT = 5684


def add_arguments(parser):
    parser.add_argument("--iface", help="interface to wait for and configure (own namespace)")
    parser.add_argument("--addr", help="address/prefix for --iface, e.g. 192.168.4.2/24")
    parser.add_argument("--broadcast", required=True, help="the hotspot's broadcast address")
    parser.add_argument("--device-id", default="")
    parser.add_argument("--device-name", default="phone")
    parser.add_argument("--hello", help="raw first frame instead of the naming object")
    parser.add_argument("--timeout", type=timescale.seconds, default=timescale.stretch(20.0))
    parser.add_argument("--pair", action="store_true",
                        help="send the handshake, then pair on 'pin <digits>' or with --trust-key")
    parser.add_argument("--trust-key", default="", help="hex; pair by the stored key when trusted")
    parser.add_argument("--cast-port", type=int, help="consult this port once paired")
    parser.add_argument("--cast-clip", help="once paired, serve the cast (cast.py) of this Annex-B "
                        "clip on this phone's address and consult its port")
    parser.add_argument("--cast-arg", action="append", default=[],
                        help="one more option for the cast of --cast-clip (cast.py), e.g. --cast-arg=--hold=1")


_emit_lock = threading.Lock()
# The casts that --cast-clip serves, for "resume".
_casts = []


def emit(event, **fields):
    fields["event"] = event
    fields["t"] = time.monotonic()  # CLOCK_MONOTONIC, comparable with the PC side's steady clock
    with _emit_lock:  # the cast thread reports too
        sys.stdout.write(json.dumps(fields) + "\n")
        sys.stdout.flush()


def has_interface(iface):
    try:
        socket.if_nametoindex(iface)
        return True
    except OSError:
        return False


def join_hotspot(iface, addr, deadline):
    # Asked of the kernel in this namespace: /sys may still show the namespace it was mounted in.
    while not has_interface(iface):
        if time.monotonic() > deadline:
            raise RuntimeError("interface %s never arrived" % iface)
        time.sleep(0.02)
    for cmd in (["ip", "link", "set", "lo", "up"],
                ["ip", "addr", "add", addr, "dev", iface],
                ["ip", "link", "set", iface, "up"]):
        subprocess.run(cmd, check=True)


def probe(broadcast, deadline):
    """Probes until the PC answers; the announcement as a dict."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    emit("probe")
    try:
        while time.monotonic() < deadline:
            try:
                sock.sendto(json.dumps({"type": "probe"}).encode(), (broadcast, DISCOVERY_PORT))
            except OSError:
                # The link may still be coming up.
                time.sleep(0.1)
                continue
            ready, _, _ = select.select([sock], [], [], 0.2)
            if not ready:
                continue
            data, sender = sock.recvfrom(2048)
            reply = json.loads(data.decode())
            if reply.get("type") == "announce":
                reply["from"] = sender[0]
                return reply
        raise RuntimeError("no announcement")
    finally:
        sock.close()


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def read_frame(sock):
    (length,) = struct.unpack(">I", recv_exact(sock, 4))
    return recv_exact(sock, length)


def serve_cast(clip, address, key, extra=()):
    """Serves one cast session of the clip (cast.py) on a thread, on this phone's address, and
    answers its port."""
    import argparse
    import cast
    import wire
    parser = argparse.ArgumentParser()
    cast.add_arguments(parser)
    cast_args = parser.parse_args(["--key", key.hex(), "--h264", clip, "--paced", "--fps", "20",
                                   "--timeout", "30"] + list(extra))
    control = wire.listener(address)
    media = wire.listener(address)
    reverse = wire.listener(address)

    def play():
        try:
            control.settimeout(timescale.stretch(30))
            conn, _ = control.accept()
            conn.settimeout(cast_args.timeout)
            report = {}
            session = cast.CastSession(conn, cast_args, key, report,
                                       on_reverse=lambda packet: emit("input", **cast.describe_input(packet)))
            _casts.append(session)
            session.run(media, reverse)
            emit("cast-ended", units=report.get("units_sent", 0), error=str(report.get("error", "")))
        except OSError as err:
            emit("cast-ended", error=str(err))

    threading.Thread(target=play, daemon=True).start()
    return control.getsockname()[1]


def session(args, announce, deadline):
    sock = socket.create_connection((announce["ip"], announce["port"]), timeout=timescale.stretch(5))
    emit("connected")
    if args.hello is not None:
        hello = args.hello.encode()
    else:
        hello = json.dumps({"deviceId": args.device_id, "deviceName": args.device_name}).encode()
    try:
        sock.sendall(frame(hello))
    except (BrokenPipeError, ConnectionResetError):
        emit("refused")
        return 0
    emit("session", local=sock.getsockname()[0])
    pair = pairing.Pairing(args.device_id, announce["deviceId"], args.cast_port) if args.pair else None
    if pair is not None:
        sock.sendall(frame(pairing.handshake(args.device_name)))
    got_frame = False
    pending = b""
    inputs = [sock, sys.stdin]
    while time.monotonic() < deadline:
        ready, _, _ = select.select(inputs, [], [], 0.2)
        if sock in ready:
            try:
                data = read_frame(sock)
            except (PeerClosed, ConnectionResetError, socket.timeout):
                emit("closed" if got_frame else "refused")
                return 0
            got_frame = True
            emit("frame", text=data.decode(errors="replace"))
            if pair is not None:
                out, events = pair.feed(data)
                for event in events:
                    name = event.pop("event")
                    emit(name, **event)
                    if event.get("data", {}).get("isPwdTrusted") and args.trust_key:
                        out += pair.start(trust_key=bytes.fromhex(args.trust_key))
                    if name == "paired" and args.cast_clip:
                        port = serve_cast(args.cast_clip, sock.getsockname()[0], pair.key, args.cast_arg)
                        out.append(pairing.consult(pair.key, pairing.port_plaintext(port)))
                for message in out:
                    sock.sendall(frame(message))
        if sys.stdin in ready:
            # Lines are split here: a buffered reader would hide a second line from select().
            chunk = os.read(sys.stdin.fileno(), 4096)
            if not chunk:
                sock.close()
                return 0
            pending += chunk
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                line = raw.decode()
                if line.strip() == "close":
                    # Leaves the session but stays on the hotspot (the link lives with this
                    # process) until standard input ends.
                    sock.close()
                    emit("left")
                    while os.read(sys.stdin.fileno(), 4096):
                        pass
                    return 0
                if line.startswith("send "):
                    sock.sendall(frame(line[5:].encode()))
                elif line.startswith("pin ") and pair is not None:
                    for message in pair.start(pin=line[4:].strip()):
                        sock.sendall(frame(message))
                elif line.startswith("consult ") and pair is not None and pair.key is not None:
                    sock.sendall(frame(pairing.consult(pair.key, bytes.fromhex(line[8:].strip()))))
                elif line.strip() == "resume":
                    for cast_session in list(_casts):
                        cast_session.resume()
    emit("error", what="timeout")
    return 1


def run(args):
    deadline = time.monotonic() + args.timeout
    try:
        if args.iface:
            join_hotspot(args.iface, args.addr, deadline)
            emit("joined", addr=args.addr)
        announce = probe(args.broadcast, deadline)
        emit("announce", **announce)
        return session(args, announce, deadline)
    except Exception as exc:  # reported to the test, which decides
        emit("error", what=str(exc))
        return 1
