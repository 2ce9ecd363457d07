#!/usr/bin/env python3
"""Writes the fuzz targets' seeds: the messages that the test suites and the simulated phone use.

Run from anywhere; it rewrites fuzz/seeds/<target>/. The struct layouts of the remote-control
records follow sink/remotectrlevent.h (x86-64, natural alignment)."""
import hashlib
import json
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SEP = b"\x01"
SCRIPT = "/opt/apps/com.velmora.tavlio/files/pivora/bin/tavlio_network"


def write(target, seeds):
    folder = os.path.join(HERE, "seeds", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def rtsp_request(first, cseq, headers=(), body=""):
    lines = [first, "CSeq: %d" % cseq] + list(headers)
    if body:
        lines += ["Content-Type: text/parameters", "Content-Length: %d" % len(body)]
    return "\r\n".join(lines) + "\r\n\r\n" + body


def rtsp_reply(cseq, status="200 OK", headers=()):
    return "\r\n".join(["RTSP/1.0 " + status, "CSeq: %d" % cseq] + list(headers)) + "\r\n\r\n"


def rtsp_seeds():
    uibc = ("input_category_list=GENERIC;generic_cap_list=left_point_down, left_point_up, left_move;"
            "vendor_cap_list=virtualkey_back, virtualkey_home;port=none")
    params = ("mrv_presentation_url:rtsp://127.0.0.1/miravo1.0/streamid=0\r\n"
              "mrv_video_formats: codecs 1; fps 20; gop 30; bitrate 5000000; vbr-min 3000000; "
              "vbr-max 10000000; dpi 320; scr-w 1080; scr-h 2340; width 128; height 256\r\n"
              "mrv_client_rtp_ports: RTP/AVP/UDP;unicast 12222 0 mode=play\r\n"
              "mrv_uibc_capability: %s\r\n" % uibc)
    names = ["mrv_version", "mrv_audio_codecs", "mrv_video_formats", "mrv_device_type",
             "mrv_uibc_capability", "mrv_client_rtp_ports"]
    transport = "Transport: RTP/AVP/TCP;unicast;client_port=12222;server_port=40001;remotectl_port=40002"
    dialogue = [
        rtsp_reply(1),
        rtsp_request("ANNOUNCE * RTSP/1.0", 1, body="encrypt_description: encrypt_list=aes128ctr;version=1\r\n"),
        rtsp_request("OPTIONS * RTSP/1.0", 2, ["Require: com.velmora.miravo1.0"]),
        rtsp_reply(2, headers=["Public: com.velmora.miravo1.0, SETUP, PLAY"]),
        rtsp_request("GET_PARAMETER rtsp://localhost/miravo1.0 RTSP/1.0", 3, body="".join(n + "\r\n" for n in names)),
        rtsp_request("SET_PARAMETER rtsp://localhost/miravo1.0 RTSP/1.0", 4, body=params),
        rtsp_request("SET_PARAMETER rtsp://localhost/miravo1.0 RTSP/1.0", 5, body="mrv_trigger_method: SETUP\r\n"),
        rtsp_reply(3, headers=[transport, "Session: 1"]),
        rtsp_reply(4),
    ]
    seeds = {"dialogue": SEP.join(m.encode() for m in dialogue)}
    for i, m in enumerate(dialogue):
        seeds["message-%d" % i] = m
    seeds["teardown"] = SEP.join(m.encode() for m in dialogue[:7] + [rtsp_request(
        "SET_PARAMETER rtsp://localhost/miravo1.0 RTSP/1.0", 6, body="mrv_trigger_method: TEARDOWN\r\n")])
    seeds["setup-refused"] = SEP.join(m.encode() for m in dialogue[:7] + [rtsp_reply(3, "400 Bad Request")])
    seeds["bad-port"] = SEP.join(m.encode() for m in dialogue[:7] + [rtsp_reply(
        3, headers=[transport.replace("40001", "70000"), "Session: 1"])])
    seeds["only-cseq"] = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"
    return seeds


def rtp_packet(seq, payload, marker=True, pt=96, screen=0):
    head = bytes([0x90, (0x80 if marker else 0) | pt]) + struct.pack(">H", seq) + b"\x00\x00\x00\x01\x12\x34\x56\x78"
    ext = b"\x00\x01\x00\x0c\x00\x10\x01\x04\x00\x01\x00\x00" + bytes([screen]) + b"\x00\x00\x00"
    return head + ext + payload


def pes(es, ticks=0):
    length = len(es) + 8
    head = b"\x00\x00\x01\xe0" + struct.pack(">H", length) + b"\x80\x80\x05"
    head += bytes([0x21 | ((ticks >> 29) & 0x0E), (ticks >> 22) & 0xFF, ((ticks >> 14) & 0xFE) | 1,
                   (ticks >> 7) & 0xFF, ((ticks << 1) & 0xFE) | 1])
    return head + es


def rtp_seeds():
    iv = bytes(range(16))
    unit = iv + bytes([0x00, 0x00, 0x00, 0x01, 0x65]) + bytes(range(40))
    frame = pes(unit)
    whole = rtp_packet(1, frame)
    parts = [rtp_packet(2, frame[:20], marker=False), rtp_packet(3, frame[20:])]
    rotated = rtp_packet(4, pes(unit, 3000), screen=0x11)

    def run(packets):
        return b"".join(struct.pack(">H", len(p)) + p for p in packets)
    return {"one-packet": run([whole]), "split": run(parts), "rotated": run([whole, rotated]),
            "audio": run([rtp_packet(5, frame, pt=97)]), "gap": run([rtp_packet(1, frame), rtp_packet(9, frame)])}


def remotectl_seeds():
    def record(kind, body, flags=8, category=0):
        data = struct.pack("<BxHBxxxI4x", flags, 10, category, kind) + body
        return data + b"\x00" * (512 - len(data)) if len(data) < 512 else data
    doubles = lambda *v: struct.pack("<%dd" % len(v), *v)
    touch = struct.pack("<IB10s", 0, 1, b"\x00" * 10) + b"\x00" + doubles(100.7, *[0.0] * 9) + doubles(200.2, *[0.0] * 9)
    inf = float("inf")
    nan = float("nan")
    return {
        "touch-down": record(0, touch),
        "touch-inf": record(0, struct.pack("<IB10s", 2, 1, b"\x00" * 10) + b"\x00" + doubles(inf, *[0.0] * 9) + doubles(1.0, *[0.0] * 9)),
        "key-up": record(1, struct.pack("<IHHI", 1, 4, 0, 0x1000)),
        "zoom-nan": record(2, doubles(nan, 5.0) + b"\x01\x02"),
        "mouse-move": record(6, struct.pack("<IB3x", 2, 1) + doubles(10.0, 20.0)),
        "text": record(7, struct.pack("<IH", 0, 3) + b"abc"),
        "wheel": record(8, struct.pack("<IBxh", 0, 1, 1) + doubles(300.0, 400.0)),
        "wheel-inf": record(8, struct.pack("<IBxh", 0, 1, 1) + doubles(-inf, 400.0)),
        "home-key": record(9, struct.pack("<I4x", 1) + doubles(0.0, 0.0)),
        "message": record(10, struct.pack("<IHH", 0, 5, 7) + b"xyz"),
    }


def frame(payload, ident=1):
    """A tcpframe message: its first byte is the id, the rest the payload."""
    return bytes([ident]) + payload.encode()


def tcpframe_seeds():
    heartbeat = '{"OperType":"HeartbeatReq"}'
    control = ['{"OperType":"ReqFileTransfer","FileName":"a.txt","FileSize":12,"CheckCode":"00","Id":3}',
               '{"OperType":"PCFileTransferFinish","ErrorCode":0,"SavePath":"/tmp/a"}',
               '{"OperType":"MemoryNotEnough"}', '{"OperType":"ShutDownCastReq"}']
    hello = '{"version":"1.0","operType":1,"data":"{\\"isGenericTrusted\\":false,\\"selfId\\":\\"%s\\"}"}' % ("b2" * 32)
    raw = b"\x80" + struct.pack(">5I", 0x0BEE, 2, 7, len(heartbeat), 0) + heartbeat.encode()
    old = b"\x80" + struct.pack(">5I", 0x0BEF, 1, 7, len(heartbeat), 0) + heartbeat.encode()
    return {
        "heartbeat": b"\x00" + SEP.join([frame(heartbeat, 1), frame(heartbeat, 2)]),
        "heartbeat-bad-magic": b"\x00" + raw,
        "heartbeat-old-version": b"\x00" + old,
        "pairing-hello": b"\x01" + frame(hello, 0),
        "control-sealed": b"\x02" + SEP.join(frame(c, i + 1) for i, c in enumerate(control)),
    }


def whitelist_seeds():
    lines = [SCRIPT + " -a", SCRIPT + " --delete", "tavliod --exit", SCRIPT + " --kill 1234",
             SCRIPT + " --hostapd 36 abcdEFGH1234_xyz " + "f" * 64 + " 0",
             SCRIPT + " --reload 36 abcdEFGH1234_xyz " + "f" * 64 + " 0 4242",
             SCRIPT + " --virt wlan0 pivora0", SCRIPT + " --setIP pivora0 192.168.7.1",
             SCRIPT + " --delVirt pivora0", SCRIPT + " --unmanaged a6:11:22:33:44:55",
             SCRIPT + " --randomPort 65535", SCRIPT + " --randomPortDel 8080", SCRIPT + " --unblock 99",
             SCRIPT + " --btup hci0", SCRIPT + " --nohidden hci0", SCRIPT + " --disconbt hci0 a6:11:22:33:44:55",
             SCRIPT + " --randomPort 80;reboot", "/bin/sh -a", "tavliod --exit ",
             SCRIPT + " --teardown"]
    return {"line-%02d" % i: line for i, line in enumerate(lines)}


def ini_seeds():
    return {
        "syntax": "top=1\n[S]\na=b=c\na b = c d\nk=v;note\nalone\nn1=12abc\ndup=first\ndup=second\n[Empty]\n",
        "comments": ("top=1\n;about the server\n;second line\n[TavlioServer];header note\nstatement=1;why\n"
                     "[Pivora]\nudid=abc\n;dropped at the next save\n"),
        "key-with-semicolon": "[s]\nk;x=v\n",
        "four-bytes": "O;G&",
        "header-without-bracket": "[s;note\nk=v\n",
        "carriage-return": "[s]tail\nk=v\r\n",
        "settings": "[Pivora]\ndevicename=my pc\nfirstFlag=true\n[TavlioServer]\ntrustNum=0\n",
    }


def fileframe_seeds():
    # First byte: 0 a frame body as sent, 1 a plaintext to seal, 2 an offset and chunk to seal with
    # its digest (0x80 and up: a small output buffer). Bodies are sealed as the simulated phone does.
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "phone"))
    import seal
    key = bytes(range(1, 17))

    def body(offset, chunk, digest=None):
        digest = hashlib.sha256(chunk).digest() if digest is None else digest
        return seal.seal(key, struct.pack(">Q", offset) + digest + chunk, iv=bytes(range(16)))
    return {
        "frame-5": b"\x00" + body(7, b"\x05" * 5),
        "frame-full": b"\x00" + body(4096, bytes(range(256)) * 16 + b"x" * 44),
        "frame-empty": b"\x00" + body(0, b""),
        "frame-bad-digest": b"\x00" + body(0, b"abc", b"\x00" * 32),
        "plain": b"\x01" + struct.pack(">Q", 3) + b"\x11" * 32 + b"hello",
        "chunk": b"\x02" + struct.pack(">Q", 1 << 40) + b"file data",
        "chunk-small-buffer": b"\x81" + struct.pack(">Q", 0) + b"z" * 40,
    }


def statuslink_seeds():
    # What the cast window program sends: compact JSON objects without framing, cut anywhere.
    init, run, stop = '{"status":"init"}', '{"status":"run"}', '{"status":"stop"}'
    return {
        "one": run,
        "sequence": init + run + stop,
        "repeats": init + init + run + run + stop,
        "cut": '{"stat' + SEP.decode() + 'us":"run"}' + init[:5] + SEP.decode() + init[5:],
        "other": "{}" + '{"status":"pause"}' + '{"status":1}',
        "stray": 'junk {"status":"init"} tail\n',
        "nested": '{"a":{"b":"}{"},"status":"stop"}\n{"status":"ru\\"n"}',
        "unfinished": run + '{"status":"in',
    }


def fixed_consult(port):
    # The phone's consult with a fixed IV, so that the seed stays the same from run to run.
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "phone"))
    import pairing
    import seal
    sealed = seal.seal(bytes(16), pairing.port_plaintext(port), iv=bytes(16))
    return pairing.envelope(3, {"port": sealed.decode("latin-1")})


def discovery_seeds():
    # First byte: 0 frames behind a proper first frame, 1 the session's bytes as sent, 2 a probe.
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "phone"))
    import pairing

    def frame(body):
        return struct.pack(">I", len(body)) + body
    hello = json.dumps({"deviceId": "phone-1", "deviceName": "My phone"}).encode()
    messages = [pairing.handshake("My phone"), pairing.envelope(2, {"step": 1}),
                fixed_consult(12222)]
    return {
        "frames": b"\x00" + SEP.join(messages),
        "session": b"\x01" + frame(hello) + b"".join(frame(m) for m in messages),
        "session-cut": b"\x01" + frame(hello)[:9],
        "session-no-name": b"\x01" + frame(b'{"deviceId":"x"}') + frame(messages[0]),
        "session-zero-frame": b"\x01" + frame(hello) + b"\x00\x00\x00\x00",
        "probe": b"\x02" + json.dumps({"type": "probe"}).encode(),
        "probe-other": b"\x02" + b'{"type":"announce"}',
    }


def pairing_seeds():
    # One session's messages as the simulated phone sends them.
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "phone"))
    import pairing
    pc_id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    start = pairing.Pairing("fuzzphone", pc_id, 12222).start(pin="123456")[0]
    consult = fixed_consult(12222)
    hello = pairing.handshake("My phone")
    return {
        "handshake": hello,
        "pin-exchange": SEP.join([hello, start]),
        "whole": SEP.join([hello, start, consult]),
        "out-of-order": SEP.join([consult, start, hello, hello]),
        "data-object": b'{"version":"1.0","operType":1,"data":{"deviceName":"x"}}',
        "real-type": SEP.join([b'{"version":"1.0","operType":1.0,"data":"{}"}', start]),
    }


def heldpictures_seeds():
    # Small clips as the decoder's suites make them (frames that carry their number, two B-frames
    # in a row, or x264's pyramid of three, also without its reordering depth or with a smaller
    # one than it uses), one without its key frame and one coded as fields.
    # The last byte of a unit picks what the harness does after it (see heldpictures_fuzz.cpp): a
    # filler unit, which decoders skip, ends each unit of a clip in the copies with quiet spells
    # (a phone that sends only a few frames a second).
    import subprocess
    import tempfile
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "phone"))
    from cast import split_access_units
    folder = tempfile.mkdtemp()
    try:
        numbered = os.path.join(folder, "numbered.h264")
        maker = os.path.join(HERE, "..", "tests", "support", "numberedclip.sh")
        subprocess.run(["bash", maker, numbered, "80", "96", "14", "30", "2", "7"], check=True)
        pyramid = os.path.join(folder, "pyramid.h264")
        subprocess.run(["bash", maker, pyramid, "80", "96", "16", "30", "3", "8", "",
                        "bframes=3:b-pyramid=normal"], check=True)
        # The same pyramid without the reordering depth in its parameter sets: the decoder learns
        # the depth from the pictures and gives out early what comes before it knows better.
        no_hint = os.path.join(folder, "pyramid-no-depth-hint.h264")
        subprocess.run(["bash", maker, no_hint, "80", "96", "16", "30", "3", "8", "",
                        "bframes=3:b-pyramid=normal", "no-reorder-hint"], check=True)
        # The same pyramid whose parameter sets give a smaller depth than it uses: the decoder
        # gives out a picture ahead of one that comes earlier, and drops that one.
        lie = os.path.join(folder, "pyramid-lie.h264")
        subprocess.run(["bash", maker, lie, "80", "96", "16", "30", "3", "8", "",
                        "bframes=3:b-pyramid=normal", "reorder-hint=1"], check=True)
        fields = os.path.join(folder, "fields.h264")
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                        "-i", "testsrc2=size=80x96:rate=30", "-frames:v", "8", "-c:v", "libx264",
                        "-preset", "ultrafast", "-bf", "2", "-x264-params", "interlaced=1",
                        "-pix_fmt", "yuv420p", "-f", "h264", fields], check=True)
        with open(numbered, "rb") as f:
            clip = split_access_units(f.read())
        with open(pyramid, "rb") as f:
            pyramid_clip = split_access_units(f.read())
        with open(no_hint, "rb") as f:
            no_hint_clip = split_access_units(f.read())
        with open(lie, "rb") as f:
            lie_clip = split_access_units(f.read())
        with open(fields, "rb") as f:
            interlaced = f.read()
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    def ending(units, last):
        return b"".join(unit + b"\x00\x00\x01\x0c\xff" + bytes([0x80 | last]) for unit in units)

    # Inputs the fuzzer found: three that showed a picture twice, each once its picture shown
    # ahead had been forgotten while the decoder still held it, one that showed a picture after a
    # key frame shown ahead, its record given up by the bound while the decoder held it, and one
    # without the reordering depth whose second group reorders deeper than its first: a picture
    # was shown ahead on a depth learnt from the first, and one before it was lost.
    # Then those that the target's excuses need (a depth given and then broken, a unit with a
    # second picture, later pictures closer together than a group's first two, and new parameter
    # sets inside a group for the drop check's), one whose drained pair taught a step, and one
    # whose group went deeper than its given depth and lost pictures in the decoder, whose
    # distance over them was carried over the next key frame as a step, and one whose first
    # group's B-frames the decoder refused (refused-unit: each ends with a filler whose last byte
    # has bit 2 set), whose distance over them was carried as a step too, and one whose refused
    # B-frames lay between two pictures of their own group that taught a step
    # (refused-inside-group).
    found_folder = os.path.join(HERE, "found", "heldpictures_fuzz")
    found = {}
    for name in sorted(os.listdir(found_folder)):
        with open(os.path.join(found_folder, name), "rb") as f:
            found[name] = f.read()

    key = clip[0]
    idr = key.find(b"\x00\x00\x01\x65")
    no_key = [key[:idr]] + clip[1:]
    return {
        "clip": b"".join(clip),
        "clip-quiet": ending(clip, 1),
        "clip-quiet-drain": ending(clip, 3),
        "no-key-frame": b"".join(no_key),
        "pyramid": b"".join(pyramid_clip),
        "pyramid-quiet": ending(pyramid_clip, 1),
        "pyramid-no-depth-hint": b"".join(no_hint_clip),
        "pyramid-no-depth-hint-quiet": ending(no_hint_clip, 1),
        "pyramid-no-depth-hint-quiet-drain": ending(no_hint_clip, 3),
        "pyramid-lie-quiet": ending(lie_clip, 1),
        **found,
        "fields": interlaced,
    }


if __name__ == "__main__":
    write("rtsp_fuzz", rtsp_seeds())
    write("rtp_fuzz", rtp_seeds())
    write("remotectl_fuzz", remotectl_seeds())
    write("tcpframe_fuzz", tcpframe_seeds())
    write("whitelist_fuzz", whitelist_seeds())
    write("ini_fuzz", ini_seeds())
    write("fileframe_fuzz", fileframe_seeds())
    write("statuslink_fuzz", statuslink_seeds())
    write("discovery_fuzz", discovery_seeds())
    write("pairing_fuzz", pairing_seeds())
    write("heldpictures_fuzz", heldpictures_seeds())
