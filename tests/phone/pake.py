"""The phone's side of the PIN-authenticated key exchange (SPAKE2 over P-256 with key
confirmation) and of the key-based re-pairing with the long-term key it keeps per PC.

Written from the protocol's description: P-256 affine arithmetic here, AES/HKDF/HMAC from
python3-cryptography and the standard library.
"""

import hashlib
import hmac
import secrets

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# P-256
P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
A = P - 3
B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
     0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)

# Points of unknown discrete logarithm (SPAKE2's M and N for P-256).
M_HEX = "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f"
N_HEX = "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49"

STEP_START, STEP_RESPONSE, STEP_CONFIRM, STEP_DONE, STEP_REFUSED = 1, 2, 3, 4, 9
RESULT_WRONG_SECRET, RESULT_FAILED = 1, 2


def on_curve(pt):
    if pt is None:
        return False
    x, y = pt
    return 0 <= x < P and 0 <= y < P and (y * y - (x * x * x + A * x + B)) % P == 0


def add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    x1, y1 = p1
    x2, y2 = p2
    if x1 == x2:
        if (y1 + y2) % P == 0:
            return None
        lam = (3 * x1 * x1 + A) * pow(2 * y1, -1, P) % P
    else:
        lam = (y2 - y1) * pow(x2 - x1, -1, P) % P
    x3 = (lam * lam - x1 - x2) % P
    return (x3, (lam * (x1 - x3) - y1) % P)


def neg(pt):
    return None if pt is None else (pt[0], (-pt[1]) % P)


def mul(k, pt):
    result = None
    addend = pt
    k %= N
    while k:
        if k & 1:
            result = add(result, addend)
        addend = add(addend, addend)
        k >>= 1
    return result


def decode(raw):
    if len(raw) == 65 and raw[0] == 4:
        pt = (int.from_bytes(raw[1:33], "big"), int.from_bytes(raw[33:], "big"))
    elif len(raw) == 33 and raw[0] in (2, 3):
        x = int.from_bytes(raw[1:], "big")
        y = pow((x * x * x + A * x + B) % P, (P + 1) // 4, P)
        if (y & 1) != (raw[0] & 1):
            y = P - y
        pt = (x, y)
    else:
        raise ValueError("bad point encoding")
    if not on_curve(pt):
        raise ValueError("point not on the curve")
    return pt


def encode(pt):
    return b"\x04" + pt[0].to_bytes(32, "big") + pt[1].to_bytes(32, "big")


M_POINT = decode(bytes.fromhex(M_HEX))
N_POINT = decode(bytes.fromhex(N_HEX))


def secret_scalar(secret, key_mode):
    label = b"SPAKE2 P-256 key" if key_mode else b"SPAKE2 P-256 pin"
    return int.from_bytes(hashlib.sha256(label + secret).digest(), "big") % N


def hkdf(ikm, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=None, info=info).derive(ikm)


def _len_prefixed(data):
    return len(data).to_bytes(8, "little") + data


def derive(id_a, id_b, pa, pb, k, w):
    tt = b"".join(_len_prefixed(x) for x in
                  (id_a.encode(), id_b.encode(), pa, pb, encode(k), w.to_bytes(32, "big")))
    digest = hashlib.sha256(tt).digest()
    kc = hkdf(digest[16:], b"ConfirmationKeys", 64)
    c_a = hmac.new(kc[:32], tt, hashlib.sha256).digest()
    c_b = hmac.new(kc[32:], tt, hashlib.sha256).digest()
    return digest, c_a, c_b


class Responder:
    """The phone answers the exchange that the PC starts on the control channel.

    feed() takes one library message (a dict) and returns (reply dict or None, outcome), where
    outcome is None while the exchange runs, ("paired", mode, session_key, trust_key) or
    ("failed", result)."""

    def __init__(self, self_id, peer_id, pin, trust_key):
        self.self_id = self_id
        self.peer_id = peer_id
        self.pin = pin
        self.trust_key = trust_key
        self.state = None

    def feed(self, msg):
        step = msg.get("pakeStep")
        if step == STEP_START:
            key_mode = msg.get("mode") == "key"
            secret = self.trust_key if key_mode else (self.pin.encode() if self.pin else None)
            if not secret:
                return {"pakeStep": STEP_REFUSED, "result": RESULT_FAILED}, ("failed", RESULT_FAILED)
            w = secret_scalar(secret, key_mode)
            pa_raw = bytes.fromhex(msg["pA"])
            pa = decode(pa_raw)
            y = secrets.randbelow(N - 1) + 1
            pb_raw = encode(add(mul(y, G), mul(w, N_POINT)))
            k = mul(y, add(pa, neg(mul(w, M_POINT))))
            if k is None:
                return {"pakeStep": STEP_REFUSED, "result": RESULT_FAILED}, ("failed", RESULT_FAILED)
            digest, c_a, c_b = derive(self.peer_id, self.self_id, pa_raw, pb_raw, k, w)
            self.state = (key_mode, digest, c_a)
            return {"pakeStep": STEP_RESPONSE, "pB": pb_raw.hex(), "cB": c_b.hex()}, None
        if step == STEP_CONFIRM and self.state:
            key_mode, digest, c_a = self.state
            self.state = None
            if not hmac.compare_digest(bytes.fromhex(msg.get("cA", "")), c_a):
                return ({"pakeStep": STEP_REFUSED, "result": RESULT_WRONG_SECRET},
                        ("failed", RESULT_WRONG_SECRET))
            trust = None if key_mode else hkdf(digest, b"TrustKey", 32)
            return {"pakeStep": STEP_DONE}, ("paired", "key" if key_mode else "pin", digest[:16], trust)
        if step == STEP_REFUSED:
            self.state = None
            return None, ("failed", msg.get("result", RESULT_FAILED))
        return None, ("failed", RESULT_FAILED)


class Initiator:
    """The phone starts the exchange (as it does on the discovery session): start() gives the
    first message; feed() works as Responder.feed."""

    def __init__(self, self_id, peer_id, pin, trust_key=None):
        self.self_id = self_id
        self.peer_id = peer_id
        self.key_mode = trust_key is not None
        self.secret = trust_key if self.key_mode else pin.encode()
        self.state = None

    def start(self):
        w = secret_scalar(self.secret, self.key_mode)
        x = secrets.randbelow(N - 1) + 1
        pa_raw = encode(add(mul(x, G), mul(w, M_POINT)))
        self.state = (w, x, pa_raw, None, None)
        return {"pakeStep": STEP_START, "mode": "key" if self.key_mode else "pin", "pA": pa_raw.hex()}

    def feed(self, msg):
        step = msg.get("pakeStep")
        if step == STEP_RESPONSE and self.state and self.state[3] is None:
            w, x, pa_raw, _, _ = self.state
            pb_raw = bytes.fromhex(msg["pB"])
            k = mul(x, add(decode(pb_raw), neg(mul(w, N_POINT))))
            if k is None:
                self.state = None
                return {"pakeStep": STEP_REFUSED, "result": RESULT_FAILED}, ("failed", RESULT_FAILED)
            digest, c_a, c_b = derive(self.self_id, self.peer_id, pa_raw, pb_raw, k, w)
            if not hmac.compare_digest(bytes.fromhex(msg.get("cB", "")), c_b):
                self.state = None
                return ({"pakeStep": STEP_REFUSED, "result": RESULT_WRONG_SECRET},
                        ("failed", RESULT_WRONG_SECRET))
            self.state = (w, x, pa_raw, digest, c_a)
            return {"pakeStep": STEP_CONFIRM, "cA": c_a.hex()}, None
        if step == STEP_DONE and self.state and self.state[3] is not None:
            digest = self.state[3]
            self.state = None
            trust = None if self.key_mode else hkdf(digest, b"TrustKey", 32)
            return None, ("paired", "key" if self.key_mode else "pin", digest[:16], trust)
        if step == STEP_REFUSED:
            self.state = None
            return None, ("failed", msg.get("result", RESULT_FAILED))
        return None, ("failed", RESULT_FAILED)


def run_initiator(argv):
    """Line protocol for tests: prints the first message, then answers each JSON line read
    from standard input; the outcome is printed as {"outcome": ...}."""
    import argparse
    import json
    import sys
    parser = argparse.ArgumentParser(description="phone starting the key exchange")
    parser.add_argument("--self-id", required=True)
    parser.add_argument("--peer-id", required=True)
    parser.add_argument("--pin", default="")
    parser.add_argument("--trust-key", default="", help="hex; key-based exchange")
    args = parser.parse_args(argv)
    trust = bytes.fromhex(args.trust_key) if args.trust_key else None
    side = Initiator(args.self_id, args.peer_id, args.pin, trust)
    print(json.dumps(side.start()), flush=True)
    for line in sys.stdin:
        reply, outcome = side.feed(json.loads(line))
        if reply is not None:
            print(json.dumps(reply), flush=True)
        if outcome is not None:
            result = {"outcome": outcome[0]}
            if outcome[0] == "paired":
                result.update(mode=outcome[1], key=outcome[2].hex(), trust=outcome[3].hex() if outcome[3] else "")
            else:
                result.update(result=outcome[1])
            print(json.dumps(result), flush=True)
            return 0
    return 1


def self_test():
    # Both halves of the exchange in Python agree on the key; a wrong PIN breaks confirmation.
    for pin_a, pin_b, ok in (("123456", "123456", True), ("123456", "654321", False)):
        w_a = secret_scalar(pin_a.encode(), False)
        x = secrets.randbelow(N - 1) + 1
        pa_raw = encode(add(mul(x, G), mul(w_a, M_POINT)))
        resp = Responder("phone", "pc", pin_b, None)
        reply, _ = resp.feed({"pakeStep": 1, "mode": "pin", "pA": pa_raw.hex()})
        pb = decode(bytes.fromhex(reply["pB"]))
        k = mul(x, add(pb, neg(mul(w_a, N_POINT))))
        _, c_a, c_b = derive("pc", "phone", pa_raw, bytes.fromhex(reply["pB"]), k, w_a)
        assert (c_b.hex() == reply["cB"]) == ok
    return True


if __name__ == "__main__":
    import sys
    if len(sys.argv) > 1 and sys.argv[1] == "initiate":
        sys.exit(run_initiator(sys.argv[2:]))
    print("ok" if self_test() else "failed")
