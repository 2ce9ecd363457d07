"""The phone's side of a file transfer: the commands on the paired control channel and the
data connection to the port the PC announces.

Data frames: a 4-byte big-endian length N, then N bytes that are the session cipher's output
(16-byte IV and AES-128-CTR ciphertext) over: the chunk's offset in the file (8 bytes, big
endian), the SHA-256 digest of the chunk (32 bytes) and the chunk. A whole file is named by
its SHA-256 digest written byte by byte in lower-case hex without leading zeros.

Directions:
  to-pc    the phone offers --file with "ReqFileTransfer", waits for "RespFileTransfer",
           connects and sends the frames, then reports the PC's closing command.
  from-pc  the phone waits for "ReqPCFileTransfer", connects, checks every frame and the
           whole file, saves it in --save and answers "PCFileTransferFinish".

Events are JSON lines on standard output (see tcpchannels.emit), e.g.
{"event": "accepted", "id": 7, "port": 41234} or {"event": "received", "path": ..., "ok": true}.
"""

import hashlib
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import seal  # noqa: E402
import tcpchannels  # noqa: E402
import timescale  # noqa: E402
import wire  # noqa: E402

emit = tcpchannels.emit
MIN_FRAME = 56
MAX_FRAME = 4196
BATCH = 256 * 1024


def check_code(digest):
    return "".join("%x" % b for b in digest)


def file_code(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            h.update(block)
    return check_code(h.digest())


def data_frame(key, offset, chunk, digest=None):
    digest = hashlib.sha256(chunk).digest() if digest is None else digest
    sealed = seal.seal(key, struct.pack(">Q", offset) + digest + chunk)
    return struct.pack(">I", len(sealed)) + sealed


def send_cmd(sock, key, body, frame_id=0):
    sock.sendall(tcpchannels.frame(seal.seal(key, json.dumps(body).encode()), frame_id=frame_id))


def read_cmd(sock, key):
    frame_id, _, payload = tcpchannels.read_frame(sock)
    return frame_id, json.loads(seal.open_sealed(key, payload))


def wait_cmd(sock, key, names, timeout):
    """Reads control commands until one whose OperType is in names; (id, body) or None."""
    sock.settimeout(timeout)
    try:
        while True:
            frame_id, body = read_cmd(sock, key)
            emit(event="cmd", id=frame_id, json=body)
            if body.get("OperType") in names:
                return frame_id, body
    except (OSError, ValueError, wire.PeerClosed):
        return None


def connect_data(args, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.data_source:
        sock.bind((args.data_source, 0))
    sock.settimeout(args.timeout)
    sock.connect((args.host, port))
    return sock


def send_unasked(control, key, args):
    """A verdict on a file the PC never sent: the PC must not act on it."""
    send_cmd(control, key, {"OperType": "PCFileTransferFinish", "ErrorCode": args.unasked_verdict,
                            "FileSavePath": args.unasked_path})
    emit(event="unasked-verdict", code=args.unasked_verdict)


class Steady:
    """Writes at a steady rate on the wall clock, in a piece every 20 ms: a phone on a slow radio
    link. A write that comes late is caught up, so the rate holds over the whole transfer."""

    def __init__(self, sock, rate):
        self.sock = sock
        self.rate = rate
        self.start = time.monotonic()
        self.sent = 0

    def sendall(self, data):
        step = max(1, int(self.rate / 50))
        for at in range(0, len(data), step):
            piece = data[at:at + step]
            delay = self.start + (self.sent + len(piece)) / self.rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self.sock.sendall(piece)
            self.sent += len(piece)


def to_pc(control, key, args):
    size = os.path.getsize(args.file)
    offered_size = args.size if args.size is not None else size
    code = args.check_code if args.check_code is not None else file_code(args.file)
    if args.upper_code:
        code = code.upper()
    name = args.name if args.name is not None else os.path.basename(args.file)
    body = {"OperType": "ReqFileTransfer", "FileName": name, "FileSize": offered_size, "FileCheckCode": code}
    if args.name_hex is not None:
        # Any bytes as the name, also ones that are not UTF-8: JSON escapes for the control
        # characters, the rest raw in the text.
        raw = b"".join(b"\\u%04x" % b if b < 0x20 or b in b'"\\' else bytes([b])
                       for b in bytes.fromhex(args.name_hex))
        text = json.dumps(dict(body, FileName="@NAME@")).encode().replace(b"@NAME@", raw)
        control.sendall(tcpchannels.frame(seal.seal(key, text), frame_id=args.id))
    else:
        send_cmd(control, key, body, frame_id=args.id)
    emit(event="offered", name=name, size=offered_size)
    answer = wait_cmd(control, key, ("RespFileTransfer", "FileTransferCancel"), args.timeout)
    if answer is None:
        emit(event="no-answer")
        return 1
    frame_id, body = answer
    if body["OperType"] != "RespFileTransfer":
        emit(event="answer", id=frame_id, oper=body["OperType"])
        return 1
    port = body["ListenPort"]
    emit(event="accepted", id=frame_id, port=port)
    if args.no_connect:
        closing = wait_cmd(control, key, ("FileTransferFinish", "FileTransferCancel"), args.timeout)
        emit(event="closing", oper=closing[1]["OperType"] if closing else "")
        return 0
    time.sleep(args.connect_delay)
    data = connect_data(args, port)
    send = Steady(data, args.rate).sendall if args.rate else data.sendall
    sent = 0
    index = 0
    pending = []
    pending_len = 0
    try:
        with open(args.file, "rb") as f:
            while True:
                chunk = f.read(args.chunk)
                if not chunk:
                    break
                if args.extra and f.peek(1) == b"":
                    chunk += b"\0" * args.extra
                offset = sent + (1 if index == args.gap_at else 0)
                digest = hashlib.sha256(chunk).digest()
                if index == args.bad_digest_at:
                    digest = bytes([digest[0] ^ 0xFF]) + digest[1:]
                if index == args.close_at:
                    send(b"".join(pending))
                    pending, pending_len = [], 0
                    data.shutdown(socket.SHUT_RDWR)
                    emit(event="closed-data", frames=index)
                    break
                if index == args.silence_at:
                    send(b"".join(pending))
                    pending, pending_len = [], 0
                    emit(event="silent", index=index)
                    time.sleep(args.silence)
                    break
                piece = data_frame(key, offset, chunk, digest)
                if index == args.unasked_at and args.unasked_verdict is not None:
                    send(b"".join(pending))
                    pending, pending_len = [], 0
                    send_unasked(control, key, args)
                if index == args.empty_at:
                    # Frames without a byte of the file, until the PC closes or --empty-for has
                    # passed: a peer that only pretends to send.
                    send(b"".join(pending))
                    pending, pending_len = [], 0
                    emit(event="empty-frames", index=index)
                    end = time.monotonic() + args.empty_for
                    while time.monotonic() < end:
                        data.sendall(data_frame(key, sent, b""))
                        time.sleep(args.empty_every)
                    break
                if index == args.dribble_at:
                    send(b"".join(pending))
                    pending, pending_len = [], 0
                    emit(event="dribbling", index=index)
                    for i in range(len(piece)):
                        data.sendall(piece[i:i + 1])
                        time.sleep(args.dribble)
                    break
                pending.append(piece)
                pending_len += len(piece)
                sent += len(chunk)
                index += 1
                if pending_len >= BATCH or args.pace:
                    send(b"".join(pending))
                    pending, pending_len = [], 0
                    if args.pace:
                        time.sleep(args.pace)
            send(b"".join(pending))
        emit(event="sent", bytes=sent, frames=index)
    except OSError as err:
        emit(event="data-closed", reason=str(err), bytes=sent)
    closing = wait_cmd(control, key, ("FileTransferFinish", "FileTransferCancel"), args.timeout)
    data.close()
    emit(event="closing", oper=closing[1]["OperType"] if closing else "")
    return 0


class FrameReader:
    def __init__(self, sock):
        self.stream = sock.makefile("rb", buffering=BATCH)

    def read(self, n):
        data = self.stream.read(n)
        if data is None or len(data) < n:
            raise wire.PeerClosed("data connection closed")
        return data


def from_pc(control, key, args):
    offer = wait_cmd(control, key, ("ReqPCFileTransfer",), args.timeout)
    if offer is None:
        emit(event="no-offer")
        return 1
    body = offer[1]
    if args.memory_not_enough:
        send_cmd(control, key, {"OperType": "MemoryNotEnough"})
        emit(event="refused")
        wait_cmd(control, key, ("FileTransferCancel",), timescale.stretch(1.0))
        return 0
    if args.no_connect:
        wait_cmd(control, key, ("FileTransferCancel",), args.timeout)
        return 0
    size = body["FileSize"]
    name = os.path.basename(body["FileName"])
    path = os.path.join(args.save, name)
    data = connect_data(args, body["ListenPort"])
    reader = FrameReader(data)
    received = 0
    frames = 0
    verdict = 0
    whole = hashlib.sha256()
    try:
        with open(path, "wb") as out:
            while received < size:
                if args.close_at is not None and frames == args.close_at:
                    data.shutdown(socket.SHUT_RDWR)
                    data.close()
                    emit(event="closed-data", frames=frames)
                    break
                (length,) = struct.unpack(">I", reader.read(4))
                if length < MIN_FRAME or length > MAX_FRAME:
                    raise ValueError("bad frame length %d" % length)
                plain = seal.open_sealed(key, reader.read(length))
                (offset,) = struct.unpack(">Q", plain[:8])
                digest, chunk = plain[8:40], plain[40:]
                if offset != received or hashlib.sha256(chunk).digest() != digest:
                    verdict = 1
                    emit(event="bad-frame", offset=offset, expected=received)
                    break
                out.write(chunk)
                whole.update(chunk)
                received += len(chunk)
                frames += 1
                if args.pace:
                    time.sleep(args.pace)
                if frames == args.pause_at:
                    time.sleep(args.pause)
    except (OSError, ValueError, wire.PeerClosed) as err:
        emit(event="data-closed", reason=str(err), bytes=received)
        verdict = 1
    if args.close_at is not None and frames == args.close_at:
        wait_cmd(control, key, ("FileTransferCancel",), timescale.stretch(1.0))
        return 0
    ok = verdict == 0 and check_code(whole.digest()) == body["FileCheckCode"]
    emit(event="received", path=path, bytes=received, frames=frames, ok=ok, offer=body)
    if args.no_verdict:
        wait_cmd(control, key, ("FileTransferCancel",), args.timeout)
        return 0
    if args.verdict is not None:
        verdict = args.verdict
    elif not ok:
        verdict = 1
    send_cmd(control, key, {"OperType": "PCFileTransferFinish", "ErrorCode": verdict,
                            "FileSavePath": path if verdict == 0 and not args.no_save_path else ""})
    emit(event="verdict", code=verdict)
    # Leave the control session open a moment so the PC reads the verdict before the close.
    wait_cmd(control, key, ("FileTransferCancel",), timescale.stretch(0.5))
    data.close()
    return 0


def add_arguments(parser):
    parser.add_argument("--direction", choices=("to-pc", "from-pc"), required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True, help="the PC's control port")
    # The phone's waits for the PC, and the holds that must outlast (or stay within) the PC's
    # waits, which the tests stretch alike: all stretched by the run's time factor.
    parser.add_argument("--timeout", type=timescale.seconds, default=timescale.stretch(20.0))
    parser.add_argument("--pin", default="")
    parser.add_argument("--phone-id", default="c3" * 32)
    parser.add_argument("--store", default="")
    parser.add_argument("--no-trust", action="store_true")
    parser.add_argument("--forget", action="store_true")
    parser.add_argument("--data-source", default="", help="local address of the data connection")
    parser.add_argument("--no-connect", action="store_true", help="never open the data connection")
    parser.add_argument("--pace", type=float, default=0.0, help="pause after every frame")
    parser.add_argument("--rate", type=float, default=0.0, help="to-pc: send at this many bytes a second")
    parser.add_argument("--pause-at", type=int, default=-1, help="stop reading for --pause s at this frame")
    parser.add_argument("--pause", type=timescale.seconds, default=timescale.stretch(1.0))
    parser.add_argument("--close-at", type=int, default=None, help="close the data connection at this frame")
    # to-pc
    parser.add_argument("--file", default="")
    parser.add_argument("--name", default=None)
    parser.add_argument("--name-hex", default=None, help="the offered name as hex bytes")
    parser.add_argument("--size", type=int, default=None)
    parser.add_argument("--check-code", default=None)
    parser.add_argument("--upper-code", action="store_true")
    parser.add_argument("--id", type=int, default=0, help="frame id of the offer")
    parser.add_argument("--chunk", type=int, default=4096)
    parser.add_argument("--extra", type=int, default=0, help="bytes beyond the offer in the last chunk")
    parser.add_argument("--gap-at", type=int, default=-1)
    parser.add_argument("--bad-digest-at", type=int, default=-1)
    parser.add_argument("--silence-at", type=int, default=-1)
    parser.add_argument("--silence", type=timescale.seconds, default=timescale.stretch(5.0))
    parser.add_argument("--connect-delay", type=timescale.seconds, default=0.0)
    parser.add_argument("--dribble-at", type=int, default=-1, help="send this frame one byte at a time")
    parser.add_argument("--dribble", type=float, default=0.3, help="pause after every byte of that frame")
    parser.add_argument("--empty-at", type=int, default=-1, help="from this frame on send only empty frames")
    parser.add_argument("--empty-every", type=float, default=0.5, help="pause after every empty frame")
    parser.add_argument("--empty-for", type=timescale.seconds, default=timescale.stretch(60.0),
                        help="send empty frames this long at most")
    # from-pc
    parser.add_argument("--save", default=".")
    parser.add_argument("--verdict", type=int, default=None)
    parser.add_argument("--no-verdict", action="store_true")
    parser.add_argument("--no-save-path", action="store_true")
    parser.add_argument("--memory-not-enough", action="store_true")
    parser.add_argument("--unasked-verdict", type=int, default=None,
                        help="send this PCFileTransferFinish code unasked, right after pairing")
    parser.add_argument("--unasked-path", default="")
    parser.add_argument("--unasked-at", type=int, default=-1, help="to-pc: send it before this frame instead")


def run(args):
    try:
        with socket.create_connection((args.host, args.port), timeout=args.timeout) as control:
            key = tcpchannels.pair(control, args)
            if key is None:
                return 1
            if args.unasked_verdict is not None and args.unasked_at < 0:
                send_unasked(control, key, args)
            if args.direction == "to-pc":
                status = to_pc(control, key, args)
            else:
                status = from_pc(control, key, args)
    except (OSError, ValueError, wire.PeerClosed) as err:
        emit(event="closed", reason=str(err))
        return 2
    emit(event="done")
    return status
