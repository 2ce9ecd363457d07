#!/usr/bin/python3
"""The reference pipeline's phone: sends an Annex-B H.264 clip as RTP (RFC 6184, single NAL units
and FU-A fragments) over TCP (RFC 4571 length words) to a listening receiver, in segments that
each begin when a line arrives on standard input (the first at once), paced at each segment's
rate. After each segment it prints one JSON line with the monotonic time at which each unit's
last packet went out.

    rtpsender.py --port PORT --clip CLIP --segment 0:30:30 --segment 30:330:30 ...
"""

import argparse
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "phone"))
import cast  # noqa: E402  (split_access_units)

MAX_PAYLOAD = 1400


def nal_units(unit):
    """The NAL units of one access unit, without their start codes."""
    out = []
    i = 0
    starts = []
    while True:
        j = unit.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append(j + 3)
        i = j + 3
    for n, begin in enumerate(starts):
        end = len(unit) if n + 1 == len(starts) else starts[n + 1] - 3
        nal = unit[begin:end].rstrip(b"\x00") if n + 1 < len(starts) else unit[begin:end]
        if nal:
            out.append(nal)
    return out


def packets(unit, seq, timestamp, ssrc):
    payloads = []
    for nal in nal_units(unit):
        if len(nal) <= MAX_PAYLOAD:
            payloads.append(nal)
            continue
        header, body = nal[0], nal[1:]
        indicator = (header & 0xE0) | 28
        for offset in range(0, len(body), MAX_PAYLOAD - 2):
            chunk = body[offset:offset + MAX_PAYLOAD - 2]
            start = 0x80 if offset == 0 else 0
            end = 0x40 if offset + MAX_PAYLOAD - 2 >= len(body) else 0
            payloads.append(bytes([indicator, start | end | (header & 0x1F)]) + chunk)
    out = []
    for n, payload in enumerate(payloads):
        marker = 0x80 if n + 1 == len(payloads) else 0
        rtp = struct.pack(">BBHII", 0x80, marker | 96, seq, timestamp, ssrc) + payload
        out.append(struct.pack(">H", len(rtp)) + rtp)
        seq = (seq + 1) & 0xFFFF
    return out, seq


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--clip", required=True)
    parser.add_argument("--segment", action="append", required=True, help="FIRST:END:FPS")
    args = parser.parse_args()
    with open(args.clip, "rb") as f:
        units = cast.split_access_units(f.read())
    deadline = time.monotonic() + 30
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", args.port))
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    seq = 1
    for n, segment in enumerate(args.segment):
        first, end, fps = (int(p) for p in segment.split(":"))
        if n > 0 and not sys.stdin.readline():
            return 0
        period = 1.0 / fps
        start = time.monotonic() - first * period
        sent = {}
        for index in range(first, min(end, len(units))):
            delay = start + index * period - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            out, seq = packets(units[index], seq, index * 90000 // fps, 0x1234)
            # The time the last packet goes out, as the simulated phone stamps its units.
            sock.sendall(b"".join(out[:-1]))
            sent[index] = time.monotonic_ns()
            sock.sendall(out[-1])
        print(json.dumps({"segment": n, "sent_ns": sent}), flush=True)
    # The receiver keeps its last picture while the connection stays.
    sys.stdin.readline()
    return 0


if __name__ == "__main__":
    sys.exit(main())
