#!/usr/bin/python3
"""How the whole-system run takes a box it meets: which boxes end its waits (one that only tells
something, one whose words the accessibility bus has not given for the bus's whole grace), the
words it names a box by, and which unread box it knows by sight and so answers at once."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import wholesystem as ws  # noqa: E402

GRACE = ws.BUS_GRACE_S
WIFI_TEXTS = ["您的WIFI开关未打开 / 请打开后重新点击“开始投屏”"]


def box(program="PivoraCore", title="Synqora", size=(340, 208), texts=(), buttons=(), read=True, highlighted=None):
    return ws.Box(program, "42", title, size, texts, buttons, read, highlighted)


class Seen:
    """A user whose screen shows the boxes of shown, (process id, Box) each."""

    def __init__(self):
        self.shown = []

    def boxes(self, pid):
        return [b.window for p, b in self.shown if p == pid]

    def box(self, pid, window, look=False):
        return next(b for p, b in self.shown if p == pid and b.window == window)


def main():
    failures, passed = [], []

    def check(what, ok, detail=""):
        print(("ok: " if ok else "FAILED: ") + what + ("" if ok else ": %s" % detail))
        (passed if ok else failures).append(what)

    # Which boxes end a wait: (what, the box, seconds it has shown no words on the bus or None, ends).
    unread = box(read=False)
    for what, b, stood, ends in [
            ("a box that only tells", box(texts=WIFI_TEXTS, buttons=["确定"]), None, True),
            ("a question of two buttons", box(texts=["是否退出？"], buttons=["取消", "退出"]), None, False),
            ("a box with words and no named button", box(texts=["正在连接"]), None, False),
            ("an unread box just seen", unread, 0.0, False),
            ("an unread box short of the grace", unread, GRACE - 0.5, False),
            ("an unread box at the grace", unread, GRACE, True),
            ("an unread box long past the grace", unread, 30 * GRACE, True)]:
        since = None if stood is None else 1000.0
        got = ws.stops_waits(b, since, 1000.0 + (stood or 0.0))
        check("stops waits: %s" % what, got == ends, got)

    # The words a box is named by.
    for what, b, words in [
            ("unread", unread, "of 340x208 titled “Synqora” (the accessibility bus gives none of its words)"),
            ("unread, its size unknown", box(read=False, size=None),
             "titled “Synqora” (the accessibility bus gives none of its words)"),
            ("read", box(texts=WIFI_TEXTS, buttons=["确定"]), "“%s” [确定]" % WIFI_TEXTS[0]),
            ("read, without texts", box(title="Tavlio助手", buttons=["取消", "退出"]), "titled “Tavlio助手” [取消] [退出]")]:
        check("words: %s" % what, b.words() == words, b.words())

    # Which unread box is known by sight, for its highlighted 退出.
    spot = (500, 400)
    exit_box = dict(program="Tavlio", title="Tavlio助手", read=False, highlighted=spot)
    for what, b, name, known in [
            ("the exit box without shadows", box(size=(302, 170), **exit_box), "退出", True),
            ("the exit box with its shadow's margins", box(size=(342, 210), **exit_box), "退出", True),
            ("the exit box with margins cut by the screen's edge", box(size=(322, 190), **exit_box), "退出", True),
            ("wider than the exit box with its margins", box(size=(343, 210), **exit_box), "退出", False),
            ("smaller than the exit box's form", box(size=(301, 170), **exit_box), "退出", False),
            ("the exit box without a highlighted button", box(size=(302, 170), **dict(exit_box, highlighted=None)),
             "退出", False),
            ("the mirror window's exit question", box(size=(340, 208), read=False, highlighted=spot), "退出", False),
            ("a box of that title from the cast window program",
             box(size=(302, 170), **dict(exit_box, program="PivoraCore")), "退出", False),
            ("the exit box, asked for another button", box(size=(302, 170), **exit_box), "取消", False)]:
        got = ws.known_by_sight(b, name)
        check("known by sight: %s" % what, (got is ws.EXIT_BOX) if known else got is None, got)

    # Look after look: an unread box stops the waits only once it has stood unread for the
    # grace; a box the bus reads meanwhile starts its time again; a box that only tells stops
    # them at the first look.
    # A process id above any the kernel hands out: named as no program.
    pid = 4194305
    user = Seen()
    since = {}
    late = box(read=False)
    read_now = box(texts=["正在连接"])
    said = []
    for now, shown in [(0.0, [(pid, late)]), (GRACE / 2, [(pid, late)]), (GRACE * 0.9, [(pid, read_now)]),
                       (GRACE * 1.2, [(pid, late)]), (GRACE * 2, [(pid, late)]), (GRACE * 2.3, [(pid, late)])]:
        user.shown = shown
        said.append(ws.User.stopping_box(user, (None, pid), since, now))
    wanted = [None, None, None, None, None, "process %d shows a box %s" % (pid, late.words())]
    check("an unread box stops waits once it has stood unread for the grace", said == wanted, said)
    user.shown = [(pid, box(texts=WIFI_TEXTS, buttons=["确定"]))]
    got = ws.User.stopping_box(user, (pid,), {}, 0.0)
    check("a box that only tells stops waits at once",
          got == "process %d shows a box “%s” [确定]" % (pid, WIFI_TEXTS[0]), got)

    print("%d passed, %d failed" % (len(passed), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
