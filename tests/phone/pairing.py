"""Pairing messages over the discovery session, as the phone speaks them.

Every message is a JSON object {"version": "1.0", "operType": n, "data": ...}. The phone always
sends "data" as a string holding JSON text: 1 its handshake {"deviceName": ...}, 2 one message of
the key exchange (pake.Initiator), 3 the consult {"port": ...} whose characters are the bytes
of the cast port sealed with the session key (seal.py: IV and AES-128-CTR of one leading byte
and the port as two big-endian bytes). The PC answers 1 with an object (its name, address and
"isPwdTrusted"), 2 with a string of exchange JSON, 3 with {"consultResult": n, ...}.
"""

import json

import pake
import seal


def envelope(oper_type, data):
    return json.dumps({"version": "1.0", "operType": oper_type, "data": json.dumps(data)}).encode()


def handshake(name):
    return envelope(1, {"deviceName": name})


def consult(key, plaintext):
    sealed = seal.seal(key, plaintext)
    return envelope(3, {"port": sealed.decode("latin-1")})


def port_plaintext(port):
    return b"\x00" + port.to_bytes(2, "big")


class Pairing:
    """The phone's side: start() with a PIN or a trust key, feed() each message from the PC.

    feed() returns (messages to send, events to report)."""

    def __init__(self, phone_id, pc_id, cast_port):
        self.phone_id = phone_id
        self.pc_id = pc_id
        self.cast_port = cast_port
        self.exchange = None
        self.key = None

    def start(self, pin=None, trust_key=None):
        self.exchange = pake.Initiator(self.phone_id, self.pc_id, pin or "", trust_key)
        return [envelope(2, self.exchange.start())]

    def feed(self, raw):
        msg = json.loads(raw.decode())
        oper = msg.get("operType")
        data = msg.get("data")
        if oper == 1:
            event = {"event": "handshake", "data": data,
                     "types": {k: type(v).__name__ for k, v in data.items()},
                     "operTypeIsInt": isinstance(oper, int)}
            return [], [event]
        if oper == 3:
            return [], [{"event": "consult", "result": data.get("consultResult"),
                         "operTypeIsReal": isinstance(oper, float)}]
        if oper == 2 and self.exchange is not None:
            reply, outcome = self.exchange.feed(json.loads(data))
            out = [envelope(2, reply)] if reply is not None else []
            events = []
            if outcome is not None and outcome[0] == "paired":
                self.key = outcome[2]
                events.append({"event": "paired", "mode": outcome[1], "key": outcome[2].hex(),
                               "trust": outcome[3].hex() if outcome[3] else ""})
                if self.cast_port is not None:
                    out.append(consult(self.key, port_plaintext(self.cast_port)))
            elif outcome is not None:
                events.append({"event": "exchange-failed", "result": outcome[1]})
            return out, events
        return [], [{"event": "unexpected", "message": msg}]
