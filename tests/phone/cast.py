"""The phone's cast source: RTSP-style control dialogue (the phone is the
server), RTP-over-TCP media with the vendor header extension and PES framing,
the stream sealed with the session key, and the reverse control channel whose
input packets are read and opened.

The PC (the sink) connects to the cast port. The dialogue, as the phone plays it:
  sink ANNOUNCE (clear) -> 200 OK (clear); phone ANNOUNCE with its cipher (clear)
  -> 200 OK (clear); from here every control frame is sealed both ways;
  M1 OPTIONS -> reply + sink's M2 OPTIONS -> reply; M3 GET_PARAMETER;
  M4 SET_PARAMETER; M5 trigger "setup" -> sink's SETUP -> reply naming the
  media and reverse-control ports; sink's PLAY -> reply; then the stream.
The phone ends when the sink closes the control connection (or on --timeout)
and writes a JSON report of what it saw.
"""

import json
import os
import random
import socket
import struct
import sys
import threading
import time

import seal
import timescale
import wire

FAULTS = [
    "none",
    "close-in-dialogue",     # closes the control connection after M1
    "bad-length",            # sends a control frame whose length word is 0
    "other-cipher",          # offers a cipher other than aes128ctr
    "unknown-trigger",       # trigger method naming no known method
    "setup-not-ok",          # SETUP reply without 200 OK
    "setup-no-transport",    # SETUP reply without a transport line
    "setup-bad-port",        # SETUP reply with a media port above 65535
    "setup-zero-port",       # SETUP reply with reverse-control port 0
    "setup-bad-number",      # SETUP reply whose media port is not a number
    "no-media",              # nothing listens on the media port named
    "no-reverse",            # nothing listens on the reverse-control port named
    "media-close",           # closes the media connection after a few frames
    "media-oversize",        # announces a media frame of 10,000,001 bytes
    "teardown",              # asks the sink to tear down after the stream
    "second-setup-reply",    # answers SETUP twice
    "media-hangs",           # the media port never accepts and its accept queue is full
    "reverse-hangs",         # the same for the reverse-control port
]

SCREEN_ROTATION = {0: 0x00, 1: 0x40, 2: 0x20, 3: 0x10}
VIDEO_PT = 96
VENDOR_EXT_ID = 0x001001


def add_arguments(parser):
    parser.add_argument("--key", required=True, help="session key, 32 hex digits")
    parser.add_argument("--h264", help="Annex-B H.264 file to stream, one access unit per frame")
    parser.add_argument("--synthetic-au", type=int, default=0,
                        help="stream synthetic units of this size instead of a file")
    parser.add_argument("--count", type=int, default=0, help="synthetic units to send")
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--paced", action="store_true", help="send at --fps instead of at once")
    parser.add_argument("--stamp", action="store_true",
                        help="report the monotonic time at which each unit's last packet was sent")
    parser.add_argument("--prebuilt", action="store_true",
                        help="seal and packetise one synthetic unit once and send it --count times "
                        "(only the sequence numbers change), so the phone is never the bottleneck")
    parser.add_argument("--max-payload", type=int, default=1400, help="RTP payload bytes per packet")
    parser.add_argument("--seq-start", type=int, default=65530)
    parser.add_argument("--rotate-at", action="append", default=[],
                        help="UNIT:ROTATION[:NAVBAR], from that unit on")
    parser.add_argument("--pes-ext", action="store_true", help="add a vendor PES extension")
    parser.add_argument("--accept", help="comma-separated input names the phone accepts "
                        "(default: what the sink offered)")
    parser.add_argument("--vendor-accept", default="", help="comma-separated vendor names the phone accepts")
    parser.add_argument("--fault", default="none", choices=FAULTS)
    parser.add_argument("--byte-by-byte", action="store_true", help="write every byte on its own")
    parser.add_argument("--pieces", default="",
                        help="comma-separated sizes: write the media stream in pieces of these sizes in turn, "
                        "pausing after each, so the sink's reads end inside length words and packets")
    parser.add_argument("--sessions", type=int, default=1, help="cast sessions to serve one after the other")
    parser.add_argument("--hold", type=float, default=0.0,
                        help="seconds to wait before streaming (after PLAY)")
    parser.add_argument("--pause-at", type=int, action="append", default=[],
                        help="before this unit, wait until the session is resumed (CastSession.resume), "
                        "playing the units since the last pause (or the start) again and again meanwhile, "
                        "as a phone whose screen stands still; that stretch must begin with a key frame")
    parser.add_argument("--silent-at", type=int, action="append", default=[],
                        help="before this unit (or, past the last, at the end), wait until the session is "
                        "resumed sending nothing meanwhile, as an encoder that sends no frame while the "
                        "screen stands still")
    parser.add_argument("--burst-from", type=int, default=-1,
                        help="from this unit on, send at once without pacing")
    parser.add_argument("--fps-from", action="append", default=[],
                        help="UNIT:FPS, pace at this rate from that unit on")
    parser.add_argument("--report", help="where to write the JSON report")
    parser.add_argument("--timeout", type=timescale.seconds, default=timescale.stretch(60.0))


class Rtsp:
    """One control connection: length-prefixed frames, sealed once the cipher is agreed."""

    def __init__(self, sock, key, byte_by_byte):
        self.sock = sock
        self.key = key
        self.byte_by_byte = byte_by_byte
        self.sealed = False
        self.cseq = 0
        self.lock = threading.Lock()

    def send_text(self, text, raw_length=None):
        data = text.encode("latin-1")
        if self.sealed:
            data = seal.seal(self.key, data)
        length = len(data) if raw_length is None else raw_length
        with self.lock:
            wire.send_all(self.sock, wire.be32(length) + data, self.byte_by_byte)

    def recv_text(self):
        (length,) = struct.unpack(">I", wire.recv_exact(self.sock, 4))
        if length < 1 or length > 2048:
            raise ValueError("bad control frame length %d" % length)
        data = wire.recv_exact(self.sock, length)
        if self.sealed:
            data = seal.open_sealed(self.key, data)
        return data.decode("latin-1")

    def request(self, first_line, headers=(), body=""):
        self.cseq += 1
        lines = [first_line, "CSeq: %d" % self.cseq]
        lines += list(headers)
        if body:
            lines += ["Content-Type: text/parameters", "Content-Length: %d" % len(body)]
        self.send_text("\r\n".join(lines) + "\r\n\r\n" + body)
        return self.cseq

    def reply(self, cseq, status="200 OK", headers=()):
        lines = ["RTSP/1.0 " + status, "CSeq: %d" % cseq] + list(headers)
        self.send_text("\r\n".join(lines) + "\r\n\r\n")


def parse_message(text):
    """First line, headers (lower-cased names) and body lines of an RTSP text."""
    head, _, body = text.partition("\r\n\r\n")
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


def parse_body_params(body):
    params = {}
    for line in body.split("\r\n"):
        name, sep, value = line.partition(":")
        if sep:
            params[name.strip()] = value.strip()
    return params


def split_access_units(data):
    """Splits an Annex-B stream into access units; their concatenation is the input."""
    starts = []
    i = 0
    n = len(data)
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        begin = j - 1 if j > 0 and data[j - 1] == 0 else j
        starts.append((begin, j + 3))
        i = j + 3
    if not starts or starts[0][0] != 0:
        raise ValueError("stream does not begin with a start code")
    units = []
    current_start = 0
    seen_vcl = False
    for index, (begin, header) in enumerate(starts):
        if header >= n:
            break
        nal_type = data[header] & 0x1F
        first_slice = nal_type in (1, 5) and header + 1 < n and (data[header + 1] & 0x80)
        boundary = seen_vcl and (nal_type in (6, 7, 8, 9) or first_slice)
        if boundary and begin > current_start:
            units.append(data[current_start:begin])
            current_start = begin
            seen_vcl = False
        if nal_type in (1, 5):
            seen_vcl = True
    units.append(data[current_start:])
    return units


def pes_frame(es, pts, pes_ext):
    flags7 = 0x80 | (0x01 if pes_ext else 0x00)
    ext = b"\x8e\x5a" if pes_ext else b""
    body_len = 3 + 5 + len(ext) + len(es)
    length_field = body_len if body_len <= 0xFFFF else 0
    pts &= (1 << 33) - 1
    stamp = bytes([
        0x21 | ((pts >> 29) & 0x0E),
        (pts >> 22) & 0xFF,
        ((pts >> 14) & 0xFE) | 1,
        (pts >> 7) & 0xFF,
        ((pts << 1) & 0xFE) | 1,
    ])
    return (b"\x00\x00\x01\xe0" + struct.pack(">H", length_field) + bytes([0x84, flags7, len(ext)])
            + stamp + ext + es)


class MediaSender:
    def __init__(self, sock, key, args):
        self.sock = sock
        self.key = key
        self.args = args
        self.seq = args.seq_start & 0xFFFF
        self.ssrc = random.getrandbits(32)
        self.rotation = 0
        self.navbar = False
        self.sent_ns = []
        self.pieces = [int(n) for n in args.pieces.split(",") if n] if args.pieces else []
        self.next_piece = 0

    def send(self, data):
        if not self.pieces:
            wire.send_all(self.sock, data, self.args.byte_by_byte)
            return
        offset = 0
        while offset < len(data):
            size = max(1, self.pieces[self.next_piece % len(self.pieces)])
            self.next_piece += 1
            self.sock.sendall(data[offset:offset + size])
            offset += size
            # The sink is left time to read what is there, so the next piece is a read of its own.
            time.sleep(0.0005)

    def vendor_extension(self):
        screen = SCREEN_ROTATION[self.rotation] | (0x08 if self.navbar else 0x00)
        return struct.pack(">I", (VENDOR_EXT_ID << 8) | 4) + b"\x00\x01\x00\x00" + bytes([screen, 0, 0, 0])

    def packets(self, frame, timestamp):
        ext = self.vendor_extension()
        out = []
        step = max(1, self.args.max_payload)
        for offset in range(0, len(frame), step):
            chunk = frame[offset:offset + step]
            last = offset + step >= len(frame)
            header = struct.pack(">BBHII", 0x90, (0x80 if last else 0) | VIDEO_PT, self.seq, timestamp,
                                 self.ssrc)
            header += struct.pack(">HH", 0x0001, len(ext)) + ext
            packet = header + chunk
            out.append(wire.be32(len(packet)) + packet)
            self.seq = (self.seq + 1) & 0xFFFF
        return out

    def prebuilt(self, unit):
        """One unit's packets as a buffer, with where each sequence number sits."""
        frame = pes_frame(seal.seal(self.key, unit), 0, self.args.pes_ext)
        first_seq = self.seq
        packets = self.packets(frame, 0)
        offsets = []
        position = 0
        for packet in packets:
            offsets.append(position + 4 + 2)
            position += len(packet)
        self.seq = first_seq
        return bytearray(b"".join(packets)), offsets

    def send_prebuilt(self, data, offsets):
        view = memoryview(data)
        for offset in offsets:
            struct.pack_into(">H", data, offset, self.seq)
            self.seq = (self.seq + 1) & 0xFFFF
        self.sock.sendall(view)

    def send_unit(self, unit, index, stamp=False):
        pts = index * 90000 // max(1, self.args.fps)
        timestamp = pts & 0xFFFFFFFF
        frame = pes_frame(seal.seal(self.key, unit), pts, self.args.pes_ext)
        packets = self.packets(frame, timestamp)
        if stamp:
            # The time the last packet of the unit goes out, for the latency measure.
            wire.send_all(self.sock, b"".join(packets[:-1]))
            self.sent_ns.append(time.monotonic_ns())
            wire.send_all(self.sock, packets[-1])
            return
        self.send(b"".join(packets))


def describe_input(packet):
    """One opened reverse-control packet as the phone reads it: the header's input category
    (0 generic, 3 vendor), the body's event code and its fields, coordinates as sent."""
    category = packet[1]
    body = packet[10:]
    code = body[0]
    event = {"category": category, "code": code}
    if category == 0 and code in (0, 1, 2):
        count = body[3]
        event["kind"] = "touch"
        event["pointers"] = [list(struct.unpack(">BHH", body[4 + 5 * i:9 + 5 * i])) for i in range(count)]
    elif category == 0 and code in (3, 4):
        key, key2, meta = struct.unpack(">HHI", body[4:12])
        event.update(kind="key", key=key, key2=key2, meta=meta)
    elif category == 0 and code in (12, 13):
        direction, amount, x, y = struct.unpack(">BhHH", body[3:10])
        event.update(kind="wheel", direction=direction, amount=amount, x=x, y=y)
    elif category == 3 and code in (2, 3, 4, 5):
        x, y = struct.unpack(">HH", body[3:7])
        event.update(kind="virtualkey", x=x, y=y)
    else:
        event["kind"] = "other"
    return event


class ReverseReader(threading.Thread):
    def __init__(self, sock, key, on_packet=None):
        super().__init__(daemon=True)
        self.sock = sock
        self.key = key
        self.on_packet = on_packet  # called with each opened packet as it arrives
        self.packets = []
        self.errors = []

    def run(self):
        try:
            while True:
                head = wire.recv_exact(self.sock, 4)
                total = struct.unpack(">H", head[2:4])[0]
                if total < 4 + 16 + 1:
                    self.errors.append("short reverse unit %d" % total)
                    return
                rest = wire.recv_exact(self.sock, total - 4)
                plain = seal.open_sealed(self.key, rest)
                n = len(plain) + 4
                packet = head[:2] + struct.pack(">H", n) + plain
                self.packets.append(packet.hex())
                if self.on_packet is not None:
                    self.on_packet(packet)
        except wire.PeerClosed:
            return
        except OSError as err:
            self.errors.append(str(err))


class CastSession:
    def __init__(self, conn, args, key, report, on_reverse=None):
        self.on_reverse = on_reverse
        self.args = args
        self.key = key
        self.report = report
        self.rtsp = Rtsp(conn, key, args.byte_by_byte)
        self.offered = []
        self.media_sock = None
        self.reverse = None
        self.setup_cseq = None
        self.fillers = []
        self.resumed = threading.Event()

    def resume(self):
        """Lets a stream that --pause-at holds go on (a resume before the pause lets it pass)."""
        self.resumed.set()

    def log(self, what):
        self.report.setdefault("log", []).append(what)

    def note_received(self, first, headers):
        self.report.setdefault("received", []).append(first)
        # The sequence numbers of the sink's own requests, to follow its counter across sessions.
        if not first.startswith("RTSP/") and headers.get("cseq", "").strip().isdigit():
            self.report.setdefault("sink_cseqs", []).append(int(headers["cseq"]))

    def expect(self, predicate, what):
        text = self.rtsp.recv_text()
        first, headers, body = parse_message(text)
        self.note_received(first, headers)
        if not predicate(first):
            raise ValueError("expected %s, got %r" % (what, first))
        return first, headers, body

    def expect_reply(self, cseq, what):
        first, headers, body = self.expect(lambda f: f.startswith("RTSP/1.0 200 OK"), what + " reply")
        if headers.get("cseq") != str(cseq):
            raise ValueError("%s reply has CSeq %r, expected %d" % (what, headers.get("cseq"), cseq))
        return headers, body

    def negotiate(self):
        # The sink announces its cipher in clear.
        first, headers, body = self.expect(lambda f: f.startswith("ANNOUNCE * RTSP/1.0"), "ANNOUNCE")
        self.report["sink_announce"] = body
        if "encrypt_list=aes128ctr;" not in body:
            raise ValueError("sink announced no aes128ctr: %r" % body)
        self.rtsp.reply(int(headers["cseq"]))
        cipher = "aes256gcm" if self.args.fault == "other-cipher" else "aes128ctr"
        cseq = self.rtsp.request("ANNOUNCE * RTSP/1.0",
                                 body="encrypt_description: encrypt_list=%s;version=1\r\n" % cipher)
        self.expect_reply(cseq, "ANNOUNCE")
        if self.args.fault == "other-cipher":
            return False
        self.rtsp.sealed = True
        if self.args.fault == "bad-length":
            self.rtsp.send_text("OPTIONS * RTSP/1.0\r\n\r\n", raw_length=0)
            return False

        cseq = self.rtsp.request("OPTIONS * RTSP/1.0", ["Require: com.velmora.miravo1.0"])
        headers, _ = self.expect_reply(cseq, "OPTIONS")
        self.report["options_public"] = headers.get("public")
        if self.args.fault == "close-in-dialogue":
            return False
        _, headers, _ = self.expect(lambda f: f.startswith("OPTIONS * RTSP/1.0"), "M2 OPTIONS")
        if headers.get("require") != "com.velmora.miravo1.0":
            raise ValueError("M2 without the feature tag")
        self.rtsp.reply(int(headers["cseq"]), headers=["Public: com.velmora.miravo1.0, SETUP, PLAY"])

        names = ["mrv_version", "mrv_audio_codecs", "mrv_video_formats", "mrv_device_type",
                 "mrv_uibc_capability", "mrv_client_rtp_ports"]
        cseq = self.rtsp.request("GET_PARAMETER rtsp://localhost/miravo1.0 RTSP/1.0",
                                 body="".join(n + "\r\n" for n in names))
        _, body = self.expect_reply(cseq, "GET_PARAMETER")
        params = parse_body_params(body)
        self.report["get_parameter"] = params
        uibc = params.get("mrv_uibc_capability", "")
        for item in uibc.split(";"):
            if item.startswith("generic_cap_list="):
                self.offered = [n.strip() for n in item[len("generic_cap_list="):].split(",") if n.strip()]

        accepted = self.offered if self.args.accept is None else \
            [n for n in self.args.accept.split(",") if n]
        vendor = [n for n in self.args.vendor_accept.split(",") if n]
        uibc_line = "input_category_list=GENERIC;generic_cap_list=%s;" % ", ".join(accepted)
        if vendor:
            uibc_line += "vendor_cap_list=%s;" % ", ".join(vendor)
        uibc_line += "port=none"
        body = ("mrv_presentation_url:rtsp://127.0.0.1/miravo1.0/streamid=0\r\n"
                "mrv_video_formats: codecs 1; fps %d; gop 30; bitrate 5000000; vbr-min 3000000; "
                "vbr-max 10000000; dpi 320; scr-w 1080; scr-h 2340; width 128; height 256\r\n"
                "mrv_client_rtp_ports: RTP/AVP/UDP;unicast 12222 0 mode=play\r\n"
                "mrv_uibc_capability: %s\r\n") % (self.args.fps, uibc_line)
        cseq = self.rtsp.request("SET_PARAMETER rtsp://localhost/miravo1.0 RTSP/1.0", body=body)
        self.expect_reply(cseq, "SET_PARAMETER")

        method = "dance" if self.args.fault == "unknown-trigger" else "SETUP"
        cseq = self.rtsp.request("SET_PARAMETER rtsp://localhost/miravo1.0 RTSP/1.0",
                                 body="mrv_trigger_method: %s\r\n" % method)
        self.expect_reply(cseq, "trigger")
        if self.args.fault == "unknown-trigger":
            return False
        first, headers, _ = self.expect(lambda f: f.startswith("SETUP rtsp://"), "SETUP")
        self.setup_cseq = int(headers["cseq"])
        self.report["setup_transport"] = headers.get("transport")
        return True

    def answer_setup(self, media_listener, reverse_listener):
        media_port = media_listener.getsockname()[1]
        reverse_port = reverse_listener.getsockname()[1]
        fault = self.args.fault
        if fault in ("no-media", "no-reverse"):
            self.fillers.append(wire.refusing_socket())
            if fault == "no-media":
                media_port = self.fillers[-1].getsockname()[1]
            else:
                reverse_port = self.fillers[-1].getsockname()[1]
        if fault == "media-hangs":
            self.fillers.append(wire.fill_accept_queue(media_listener))
        if fault == "reverse-hangs":
            self.fillers.append(wire.fill_accept_queue(reverse_listener))
        transport = "RTP/AVP/TCP;unicast;client_port=12222;server_port=%s;remotectl_port=%s"
        media_text, reverse_text = str(media_port), str(reverse_port)
        if fault == "setup-bad-port":
            media_text = "70000"
        elif fault == "setup-zero-port":
            reverse_text = "0"
        elif fault == "setup-bad-number":
            media_text = "x%d" % media_port
        headers = ["Transport: " + transport % (media_text, reverse_text), "Session: 1"]
        if fault == "setup-not-ok":
            self.rtsp.reply(self.setup_cseq, status="400 Bad Request")
            return False
        if fault == "setup-no-transport":
            headers = ["Session: 1"]
        self.rtsp.reply(self.setup_cseq, headers=headers)
        if fault in ("setup-no-transport", "setup-bad-port", "setup-zero-port", "setup-bad-number", "no-media",
                     "media-hangs"):
            return False
        if fault == "second-setup-reply":
            self.rtsp.reply(self.setup_cseq, headers=headers)
        media_listener.settimeout(timescale.stretch(10))
        self.media_sock, _ = media_listener.accept()
        self.media_sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if fault in ("no-reverse", "reverse-hangs"):
            return False
        reverse_listener.settimeout(timescale.stretch(10))
        reverse_sock, _ = reverse_listener.accept()
        self.reverse = ReverseReader(reverse_sock, self.key, self.on_reverse)
        self.reverse.start()
        _, headers, _ = self.expect(lambda f: f.startswith("PLAY rtsp://"), "PLAY")
        self.rtsp.reply(int(headers["cseq"]))
        return True

    def units(self):
        if self.args.h264:
            with open(self.args.h264, "rb") as f:
                return split_access_units(f.read())
        unit = bytearray(os.urandom(self.args.synthetic_au))
        unit[0:5] = b"\x00\x00\x00\x01\x65"
        return [bytes(unit)] * max(1, self.args.count)

    def stream(self):
        sender = MediaSender(self.media_sock, self.key, self.args)
        # Kept for a caller that reads the send times (--stamp) while the stream stands still.
        self.sender = sender
        rates = [tuple(int(p) for p in item.split(":")) for item in self.args.fps_from]
        rotations = []
        for item in self.args.rotate_at:
            parts = [int(p) for p in item.split(":")]
            rotations.append((parts[0], parts[1], bool(parts[2]) if len(parts) > 2 else False))
        if self.args.prebuilt:
            data, offsets = sender.prebuilt(self.units()[0])
            for _ in range(self.args.count):
                sender.send_prebuilt(data, offsets)
            self.report["units_sent"] = self.args.count
            return
        units = self.units()
        self.report["units_sent"] = len(units)
        period = 1.0 / max(1, self.args.fps)
        start = time.monotonic()
        stretch = 0
        sent = 0

        def hold(index):
            nonlocal sent
            deadline = time.monotonic() + self.args.timeout
            if index in self.args.silent_at:
                self.resumed.wait(max(0.0, deadline - time.monotonic()))
            while not self.resumed.is_set() and time.monotonic() < deadline:
                for again in units[stretch:index]:
                    if self.resumed.wait(period):
                        break
                    sender.send_unit(again, sent)
                    sent += 1
            self.resumed.clear()

        for index, unit in enumerate(units):
            if index in self.args.pause_at or index in self.args.silent_at:
                hold(index)
                stretch = index
                start = time.monotonic() - index * period
            for at, fps in rates:
                if index == at:
                    period = 1.0 / max(1, fps)
                    start = time.monotonic() - index * period
            for at, rotation, navbar in rotations:
                if index == at:
                    sender.rotation, sender.navbar = rotation, navbar
            if self.args.paced and not 0 <= self.args.burst_from <= index:
                delay = start + index * period - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            if self.args.fault == "media-close" and index == 3:
                self.media_sock.shutdown(socket.SHUT_RDWR)
                self.media_sock.close()
                return
            if self.args.fault == "media-oversize" and index == 3:
                wire.send_all(self.media_sock, wire.be32(10000001) + b"\x80" * 64)
                return
            sender.send_unit(unit, sent, stamp=self.args.stamp)
            sent += 1
        if len(units) in self.args.pause_at or len(units) in self.args.silent_at:
            hold(len(units))
        if self.args.stamp:
            self.report["sent_ns"] = sender.sent_ns
        if self.args.fault == "teardown":
            self.rtsp.request("SET_PARAMETER rtsp://localhost/miravo1.0 RTSP/1.0",
                              body="mrv_trigger_method: TEARDOWN\r\n")

    def serve_rest(self):
        """Answers the sink's later requests until it closes the control connection."""
        while True:
            try:
                text = self.rtsp.recv_text()
            except (wire.PeerClosed, OSError, ValueError):
                return
            first, headers, _ = parse_message(text)
            self.note_received(first, headers)
            if first.startswith("RTSP/"):
                continue
            if "cseq" in headers:
                self.rtsp.reply(int(headers["cseq"]))
            if first.startswith("TEARDOWN"):
                return

    def run(self, media_listener, reverse_listener):
        try:
            if self.negotiate() and self.answer_setup(media_listener, reverse_listener):
                if self.args.hold:
                    time.sleep(self.args.hold)
                self.stream()
            if self.args.fault == "close-in-dialogue":
                self.rtsp.sock.shutdown(socket.SHUT_RDWR)
                return
            self.serve_rest()
        except (wire.PeerClosed, ConnectionError) as err:
            self.log("closed: %s" % err)
        except Exception as err:  # the report carries the reason; the test decides
            self.report["error"] = "%s: %s" % (type(err).__name__, err)
        finally:
            if self.reverse is not None:
                self.reverse.join(timeout=timescale.stretch(5))
                self.report["reverse_packets"] = self.reverse.packets
                self.report["reverse_errors"] = self.reverse.errors
            for sock in [self.media_sock, self.rtsp.sock] + self.fillers:
                if sock is not None:
                    try:
                        sock.close()
                    except OSError:
                        pass


def run(args):
    key = bytes.fromhex(args.key)
    cast_listener = wire.listener()
    print("PORT %d" % cast_listener.getsockname()[1], flush=True)
    reports = []
    deadline = time.monotonic() + args.timeout
    try:
        for _ in range(args.sessions):
            cast_listener.settimeout(max(0.1, deadline - time.monotonic()))
            conn, _ = cast_listener.accept()
            conn.settimeout(max(0.1, deadline - time.monotonic()))
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            media_listener = wire.listener()
            reverse_listener = wire.listener()
            report = {}
            CastSession(conn, args, key, report).run(media_listener, reverse_listener)
            media_listener.close()
            reverse_listener.close()
            reports.append(report)
    except socket.timeout:
        reports.append({"error": "timeout"})
    if args.report:
        with open(args.report, "w") as f:
            json.dump({"sessions": reports}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(1)
