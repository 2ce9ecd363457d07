#!/usr/bin/python3
"""Simulated phone: plays the phone's side of the PC's channels over loopback.

Run with Debian's interpreter (it has python3-cryptography):

    /usr/bin/python3 tests/phone/simphone.py CHANNEL [options]

Each channel lives in a module of its own that offers two functions:

    add_arguments(parser)   # fills an argparse sub-parser with the channel's options
    run(args) -> int        # plays the channel; the result is the exit status

To add a channel, write the module beside this file and register it below with
one line in CHANNELS, e.g. ``"tcp": "tcpchannels",``. Modules share the session
cipher in seal.py and the framing helpers in wire.py.

Every channel that listens prints one line "PORT <n>" (or "PORTS <name>=<n> ...")
on standard output once it accepts connections, so a test can start the phone,
read that line and connect.
"""

import argparse
import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# channel name -> module name (a module per channel)
CHANNELS = {
    "cast": "cast",
    "discovery": "discovery",  # probe, session and its frames
    "tcp": "tcpchannels",  # heartbeat and control channels
    "files": "filetransfer",  # file transfer both ways over the control and data channels
    "whole": "wholerun",  # a user's phone from the QR code to the cast, its input and files
}


def main(argv=None):
    parser = argparse.ArgumentParser(description="simulated phone")
    sub = parser.add_subparsers(dest="channel", required=True)
    modules = {}
    for name, module_name in CHANNELS.items():
        module = importlib.import_module(module_name)
        modules[name] = module
        module.add_arguments(sub.add_parser(name))
    args = parser.parse_args(argv)
    return modules[args.channel].run(args)


if __name__ == "__main__":
    sys.exit(main())
