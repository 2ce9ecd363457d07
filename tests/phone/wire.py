"""Socket helpers shared by the channels."""

import socket
import struct
import time

import timescale


class PeerClosed(Exception):
    pass


def recv_exact(sock, n):
    parts = []
    left = n
    while left > 0:
        chunk = sock.recv(left)
        if not chunk:
            raise PeerClosed("peer closed after %d of %d bytes" % (n - left, n))
        parts.append(chunk)
        left -= len(chunk)
    return b"".join(parts)


def send_all(sock, data, byte_by_byte=False):
    """Writes data; byte by byte when asked, so the reader sees split segments."""
    if not byte_by_byte:
        sock.sendall(data)
        return
    for i in range(len(data)):
        sock.sendall(data[i:i + 1])


def listener(host="127.0.0.1"):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, 0))
    sock.listen(4)
    return sock


def refusing_socket(host="127.0.0.1"):
    """A socket bound without listening: a connection to its port is refused, and while it is
    held no listener of a suite running beside this one can take the port (one let go and
    dialled later could reach another suite's phone, which would take it for its sink's)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((host, 0))
    return sock


def fill_accept_queue(sock, timeout=None):
    """Makes a listener whose connections are never accepted drop every further SYN:
    with a backlog of 0 one pending connection fills its accept queue, so a later
    connect neither succeeds nor is refused. Returns that pending connection."""
    timeout = timescale.stretch(5.0) if timeout is None else timeout
    sock.listen(0)
    filler = socket.create_connection(sock.getsockname(), timeout=timeout)
    # A listener's TCP_INFO counts its queued connections (tcpi_unacked, at byte 24).
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
        if struct.unpack_from("=I", info, 24)[0] >= 1:
            break
        time.sleep(0.01)
    return filler


def be32(value):
    return struct.pack(">I", value)
