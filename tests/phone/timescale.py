"""The phone's waits on a busy machine.

NEVRA_TEST_TIME_SCALE (a number of 1 or more, which ctest hands down; 1 when unset) says how much
slower than a quiet machine this run may be. Every time the phone gives the PC (how long it
waits for an answer, a connection, a frame) is the figure a test asks for times this factor, so
a loaded machine stretches the waits instead of failing them. Options of that kind take
``type=timescale.seconds``; fixed waits inside the modules go through ``stretch``.
"""

import os


def _scale():
    try:
        value = float(os.environ.get("NEVRA_TEST_TIME_SCALE") or 1)
    except ValueError:
        return 1.0
    # A value that would shorten the waits counts as 1.
    return value if value >= 1 else 1.0


SCALE = _scale()


def stretch(seconds):
    return seconds * SCALE


def seconds(text):
    """argparse type of a wait of the phone: the seconds given, stretched."""
    return stretch(float(text))
