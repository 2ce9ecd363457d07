#!/usr/bin/env python3
"""Drops the reordering hint from an H.264 stream, as many hardware encoders write it.

Every sequence parameter set loses its bitstream restriction (max_num_reorder_frames and the
rest): a decoder then cannot tell from the stream how many pictures it must hold back, and learns
it as the pictures come. Everything else is kept bit for bit.
With DEPTH, the restriction stays and says DEPTH pictures instead (an encoder that gives a smaller
depth than its stream uses).

Usage: reorderhint.py IN OUT [DEPTH]
"""
import sys


class Bits:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def u(self, n):
        value = 0
        for _ in range(n):
            byte = self.data[self.pos >> 3]
            value = (value << 1) | ((byte >> (7 - (self.pos & 7))) & 1)
            self.pos += 1
        return value

    def ue(self):
        zeros = 0
        while self.u(1) == 0:
            zeros += 1
        return (1 << zeros) - 1 + self.u(zeros)

    def se(self):
        k = self.ue()
        return (k + 1) // 2 if k & 1 else -(k // 2)


def unescape(payload):
    out = bytearray()
    zeros = 0
    for byte in payload:
        if zeros >= 2 and byte == 3:
            zeros = 0
            continue
        out.append(byte)
        zeros = zeros + 1 if byte == 0 else 0
    return bytes(out)


def escape(rbsp):
    out = bytearray()
    zeros = 0
    for byte in rbsp:
        if zeros >= 2 and byte <= 3:
            out.append(3)
            zeros = 0
        out.append(byte)
        zeros = zeros + 1 if byte == 0 else 0
    return bytes(out)


def scaling_list(bits, size):
    last = nxt = 8
    for _ in range(size):
        if nxt != 0:
            nxt = (last + bits.se() + 256) % 256
        last = nxt if nxt != 0 else last


def hrd(bits):
    count = bits.ue() + 1
    bits.u(8)
    for _ in range(count):
        bits.ue()
        bits.ue()
        bits.u(1)
    bits.u(20)


def restriction_bit(rbsp):
    """The bit position of bitstream_restriction_flag in an SPS's RBSP (after the NAL header),
    or None where the SPS has no VUI."""
    bits = Bits(rbsp)
    profile = bits.u(8)
    bits.u(16)
    bits.ue()
    if profile in (100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135):
        chroma = bits.ue()
        if chroma == 3:
            bits.u(1)
        bits.ue()
        bits.ue()
        bits.u(1)
        if bits.u(1):
            for i in range(8 if chroma != 3 else 12):
                if bits.u(1):
                    scaling_list(bits, 16 if i < 6 else 64)
    bits.ue()
    poc_type = bits.ue()
    if poc_type == 0:
        bits.ue()
    elif poc_type == 1:
        bits.u(1)
        bits.se()
        bits.se()
        for _ in range(bits.ue()):
            bits.se()
    bits.ue()
    bits.u(1)
    bits.ue()
    bits.ue()
    if not bits.u(1):
        bits.u(1)
    bits.u(1)
    if bits.u(1):
        for _ in range(4):
            bits.ue()
    if not bits.u(1):
        return None
    if bits.u(1) and bits.u(8) == 255:
        bits.u(32)
    if bits.u(1):
        bits.u(1)
    if bits.u(1):
        bits.u(4)
        if bits.u(1):
            bits.u(24)
    if bits.u(1):
        bits.ue()
        bits.ue()
    if bits.u(1):
        bits.u(65)
    nal = bits.u(1)
    if nal:
        hrd(bits)
    vcl = bits.u(1)
    if vcl:
        hrd(bits)
    if nal or vcl:
        bits.u(1)
    bits.u(1)
    return bits.pos


def put_ue(out, value):
    code = value + 1
    length = code.bit_length()
    out += [0] * (length - 1)
    out += [int(b) for b in bin(code)[2:]]


def with_depth(nal, depth):
    """An SPS NAL unit whose bitstream restriction gives this reordering depth."""
    rbsp = unescape(nal[1:])
    pos = restriction_bit(rbsp)
    if pos is None or not Bits(rbsp[pos >> 3:]).u(1 + (pos & 7)) & 1:
        return nal
    kept = Bits(rbsp)
    out = [kept.u(1) for _ in range(pos + 1)]
    out.append(kept.u(1))  # motion vectors over picture boundaries
    for _ in range(4):
        put_ue(out, kept.ue())
    kept.ue()
    put_ue(out, depth)
    put_ue(out, kept.ue())  # the buffering stays
    out.append(1)
    out += [0] * (-len(out) % 8)
    data = bytes(int("".join(map(str, out[i:i + 8])), 2) for i in range(0, len(out), 8))
    return nal[:1] + escape(data)


def without_hint(nal):
    """An SPS NAL unit (header included, escaped) without its bitstream restriction."""
    rbsp = unescape(nal[1:])
    pos = restriction_bit(rbsp)
    if pos is None or not Bits(rbsp[pos >> 3:]).u(1 + (pos & 7)) & 1:
        return nal
    # The flag cleared and the syntax ended right after it: the stop bit, then zeros.
    kept = Bits(rbsp)
    out = []
    for _ in range(pos):
        out.append(kept.u(1))
    out += [0, 1]
    out += [0] * (-len(out) % 8)
    data = bytes(int("".join(map(str, out[i:i + 8])), 2) for i in range(0, len(out), 8))
    return nal[:1] + escape(data)


def rewrite(stream, depth=None):
    starts = []
    i = 0
    while True:
        i = stream.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    out = bytearray(stream[:starts[0]] if starts else stream)
    for n, start in enumerate(starts):
        end = starts[n + 1] - 3 if n + 1 < len(starts) else len(stream)
        nal = stream[start:end]
        # A four-byte start code leaves its leading zero at the end of the unit before.
        tail = b""
        while nal.endswith(b"\x00"):
            nal, tail = nal[:-1], tail + b"\x00"
        out += b"\x00\x00\x01"
        if nal and nal[0] & 0x1F == 7:
            out += without_hint(nal) if depth is None else with_depth(nal, depth)
        else:
            out += nal
        out += tail
    return bytes(out)


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    with open(sys.argv[2], "wb") as f:
        f.write(rewrite(data, int(sys.argv[3]) if len(sys.argv) > 3 else None))
