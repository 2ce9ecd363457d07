"""The phone's heartbeat and control channels to the PC's TCP servers.

Frames: a 20-byte header of five big-endian 32-bit words (magic 0x0BEF, version, id, payload
length, reserved 0) and a JSON payload. The control channel pairs first (handshake, then the
exchange of pake.py carried in operType 2 envelopes) and then carries sealed JSON commands.

Every event is printed as one JSON line on standard output, for instance
{"event": "paired", "mode": "pin", "key": "<hex>", "since": 12} or {"event": "cmd", "id": 0, "json": {...}};
"since" is the time in milliseconds from the phone's first try to connect (on the handshake: how
long the PC held the connection before serving it). Before it ends, the
phone tells how its connection went: {"event": "link", "connected": 3, "retransmits": 0,
"slowest_answer": 1004}, the time its connection was made, the segments its kernel had to send
again (a dropped handshake counts) and the longest the PC waited for one of its answers (the first
from before the connect, each later one from when the PC's message came, by its kernel's count;
control channel): on a busy machine the phone itself may have been too slow for the PC's patience.
A roaming phone (--roam) first leaves a served session half-open ({"event": "roamed", ...}) and
then connects once more; its times count from that reconnect.
Runs through simphone.py ("tcp" channel) or standalone.
"""

import argparse
import ctypes
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pake  # noqa: E402
import seal  # noqa: E402
import timescale  # noqa: E402
import wire  # noqa: E402

MAGIC = 0x0BEF
HEADER = struct.Struct(">IIIII")


STARTED = time.monotonic()


class Answers:
    """How long the PC waited, at most, for the phone's answers on the connection being made."""

    def __init__(self):
        self.owed_since = time.monotonic()
        self.slowest = 0

    def sent(self, sock):
        """An answer goes out now: the first owed since the connect began, each later one since its
        kernel took the PC's last data (the socket's own count, in milliseconds)."""
        if self.owed_since is not None:
            waited = int((time.monotonic() - self.owed_since) * 1000)
            self.owed_since = None
        else:
            info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, TCP_INFO_LEN)
            waited = struct.unpack_from("=I", info, LAST_DATA_RECV_AT)[0]
        self.slowest = max(self.slowest, waited)

    def slowest_so_far(self):
        """The longest wait, a first answer never sent counting until now."""
        if self.owed_since is None:
            return self.slowest
        return max(self.slowest, int((time.monotonic() - self.owed_since) * 1000))


ANSWERS = Answers()


def since_start():
    return int((time.monotonic() - STARTED) * 1000)


def emit(**event):
    print(json.dumps(event, sort_keys=True), flush=True)


def frame(payload, frame_id=0, version=2, magic=MAGIC):
    return HEADER.pack(magic, version, frame_id, len(payload), 0) + payload


def read_frame(sock):
    magic, version, frame_id, length, _ = HEADER.unpack(wire.recv_exact(sock, HEADER.size))
    if magic != MAGIC:
        raise ValueError("bad magic %#x" % magic)
    return frame_id, version, wire.recv_exact(sock, length)


def envelope(oper_type, data_text):
    return json.dumps({"version": "1.0", "operType": oper_type, "data": data_text}).encode()


def load_store(path):
    if path and os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    return {}


def save_store(path, store):
    if path:
        with open(path, "w") as f:
            json.dump(store, f)


def pair(sock, args, announce=True):
    """Runs the phone's side of the control pairing; the session key, or None. Without announce
    nothing is told but a failure."""
    _, _, payload = read_frame(sock)
    hello = json.loads(payload)
    inner = json.loads(hello["data"])
    pc_id = inner["selfId"]
    if announce:
        emit(event="handshake", operType=hello["operType"], pcId=pc_id, text=payload.decode(), since=since_start())
    store = load_store(args.store)
    trust_key = bytes.fromhex(store[pc_id]) if pc_id in store and not args.forget else None
    claims_trust = trust_key is not None and not args.no_trust
    mine = json.dumps({"isGenericTrusted": claims_trust, "selfId": args.phone_id})
    ANSWERS.sent(sock)
    sock.sendall(frame(envelope(1, mine)))
    responder = pake.Responder(args.phone_id, pc_id, args.pin, trust_key)
    while True:
        _, _, payload = read_frame(sock)
        msg = json.loads(payload)
        if msg.get("operType") != 2:
            emit(event="unexpected", text=payload.decode())
            return None
        reply, outcome = responder.feed(json.loads(msg["data"]))
        if reply is not None:
            # A slow phone takes its time over each step of the exchange.
            time.sleep(getattr(args, "think", 0.0))  # callers of other channels have no such option
            ANSWERS.sent(sock)
            sock.sendall(frame(envelope(2, json.dumps(reply))))
        if outcome is None:
            continue
        if outcome[0] == "failed":
            emit(event="failed", result=outcome[1])
            return None
        _, mode, key, new_trust = outcome
        if new_trust is not None:
            store[pc_id] = new_trust.hex()
            save_store(args.store, store)
        if announce:
            emit(event="paired", mode=mode, key=key.hex(), since=since_start())
        return key


def linger(sock, seconds):
    """Stays quiet for the given time; True when the PC kept the connection open throughout."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return True
        sock.settimeout(left)
        try:
            if not sock.recv(1, socket.MSG_PEEK):
                return False
            return True  # the PC spoke: the connection is alive
        except socket.timeout:
            continue
        except OSError:
            return False


def run_control(sock, args):
    key = pair(sock, args)
    if key is None:
        return 1
    if args.linger > 0:
        emit(event="lingered", open=linger(sock, args.linger))
    for text in args.send:
        sock.sendall(frame(seal.seal(key, text.encode()), frame_id=args.id))
    for _ in range(args.expect):
        frame_id, _, payload = read_frame(sock)
        try:
            plain = seal.open_sealed(key, payload)
            body = json.loads(plain)
            emit(event="cmd", id=frame_id, sealed=payload.hex(), json=body)
        except (ValueError, UnicodeDecodeError):
            # The PC's answer to the end of the cast goes out plain.
            emit(event="plain", id=frame_id, text=payload.decode(errors="replace"))
    return 0


def beat(sock, frame_id):
    """One heartbeat request and its reply: (reply id, reply text, milliseconds it took)."""
    sent = time.monotonic()
    sock.sendall(frame(json.dumps({"OperType": "HeartbeatReq"}).encode(), frame_id=frame_id))
    reply_id, _, payload = read_frame(sock)
    return reply_id, payload.decode(), int((time.monotonic() - sent) * 1000)


def run_heartbeat(sock, args):
    for i in range(args.count):
        frame_id, text, ms = beat(sock, args.id + i)
        emit(event="heartbeat", id=frame_id, text=text, ms=ms, since=since_start())
        if i + 1 < args.count:
            time.sleep(args.interval)
    return 0


SO_ATTACH_FILTER = 26
BPF_RET_K = 0x06


def go_silent(sock):
    """The phone leaves without a word: from now on its kernel drops whatever reaches this
    connection unanswered (a socket filter that keeps nothing), and nothing is sent on it, so to
    the PC it is half-open, as when the phone roams out of range."""
    drop_all = ctypes.create_string_buffer(struct.pack("=HBBI", BPF_RET_K, 0, 0, 0))
    program = struct.pack("HL", 1, ctypes.addressof(drop_all))
    sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, program)


def first_session(args):
    """The session a roaming phone leaves behind: served once, then gone silent; the socket is
    kept open (a close would tell the PC)."""
    sock = socket.create_connection((args.host, args.port), timeout=args.timeout, source_address=source_of(args))
    if args.mode == "control":
        key = pair(sock, args, announce=False)
        served = key is not None
        if served:
            # It stays a moment before it walks out of range, as a phone does: the PC has taken
            # its last pairing message by then. Its last sign of life is a message the PC does
            # not answer, acknowledged before the phone goes (else its own resends would keep
            # the connection alive).
            linger(sock, timescale.stretch(1.0))
            sock.settimeout(args.timeout)
            sock.sendall(frame(seal.seal(key, json.dumps({"OperType": "HeartbeatReq"}).encode())))
            wait_acknowledged(sock, args.timeout)
    else:
        served = beat(sock, args.id)[0] == args.id
    emit(event="roamed", served=served, since=since_start())
    go_silent(sock)
    return sock


TCP_INFO_LEN = 104
UNACKED_AT = 24  # offset of tcpi_unacked in the kernel's struct tcp_info
LAST_DATA_RECV_AT = 52  # offset of tcpi_last_data_recv
TOTAL_RETRANS_AT = 100  # offset of tcpi_total_retrans in the kernel's struct tcp_info


def wait_acknowledged(sock, timeout):
    """Waits until the PC has acknowledged everything sent on the connection."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, TCP_INFO_LEN)
        if struct.unpack_from("=I", info, UNACKED_AT)[0] == 0:
            return
        time.sleep(0.001)


def retransmits(sock):
    """Segments this connection had to send again so far, its handshake included; -1 unknown."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, TCP_INFO_LEN)
    except OSError:
        return -1
    if len(info) < TOTAL_RETRANS_AT + 4:
        return -1
    return struct.unpack_from("=I", info, TOTAL_RETRANS_AT)[0]


def add_arguments(parser):
    parser.add_argument("--mode", choices=("control", "heartbeat"), required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--source", default="", help="connect from this local address (another phone's)")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--timeout", type=timescale.seconds, default=timescale.stretch(30.0))
    parser.add_argument("--id", type=int, default=0, help="frame id of the first message")
    parser.add_argument("--pin", default="")
    parser.add_argument("--phone-id", default="a1" * 32)
    parser.add_argument("--store", default="", help="JSON file of trust keys per PC id")
    parser.add_argument("--no-trust", action="store_true", help="claim no trust even with a key")
    parser.add_argument("--forget", action="store_true", help="ignore the stored trust key")
    parser.add_argument("--send", action="append", default=[], help="sealed JSON command after pairing")
    parser.add_argument("--expect", type=int, default=0, help="frames to read after pairing")
    parser.add_argument("--linger", type=float, default=0.0, help="stay quiet this long after pairing")
    parser.add_argument("--think", type=float, default=0.0,
                        help="take this long over each pairing step after the handshake (a slow phone)")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--interval", type=float, default=1.0)
    parser.add_argument("--quiet", type=float, default=0.0,
                        help="say nothing this long after connecting (a user answering the trust question)")
    parser.add_argument("--roam", action="store_true",
                        help="first a session that is served and then left half-open; the run proper "
                             "is the one reconnect after it, timed from there")


def source_of(args):
    return (args.source, 0) if args.source else None


def run(args):
    global STARTED, ANSWERS
    STARTED = time.monotonic()
    left_behind = None
    try:
        if args.roam:
            left_behind = first_session(args)
            STARTED = time.monotonic()
        ANSWERS = Answers()
        with socket.create_connection((args.host, args.port), timeout=args.timeout,
                                      source_address=source_of(args)) as sock:
            connected = since_start()
            try:
                if args.quiet > 0:
                    time.sleep(args.quiet)
                if args.mode == "control":
                    status = run_control(sock, args)
                else:
                    status = run_heartbeat(sock, args)
            finally:
                # The PC asks and waits for answers on the control channel alone.
                answers = {"slowest_answer": ANSWERS.slowest_so_far()} if args.mode == "control" else {}
                emit(event="link", connected=connected, retransmits=retransmits(sock), **answers)
    except (OSError, ValueError, wire.PeerClosed) as err:
        emit(event="closed", reason=str(err))
        return 2
    finally:
        if left_behind is not None:
            left_behind.close()
    emit(event="done")
    return status


if __name__ == "__main__":
    p = argparse.ArgumentParser(description="phone TCP channels")
    add_arguments(p)
    sys.exit(run(p.parse_args()))
