"""The frames of the sync exchange, for the test peers in this folder.

A frame is three command letters, a big-endian 32-bit payload length and the payload.
"""
import struct


def frame(command, payload=b""):
    return command.encode("ascii") + struct.pack(">i", len(payload)) + payload


def recv_exact(conn, count):
    """Exactly `count` bytes from `conn` (read at most 1 MiB at a time); EOFError when it closes first."""
    data = b""
    while len(data) < count:
        piece = conn.recv(min(count - len(data), 1 << 20))
        if not piece:
            raise EOFError("peer closed after %d of %d bytes" % (len(data), count))
        data += piece
    return data


def read_header(conn):
    """The command and the payload length of the next frame."""
    header = recv_exact(conn, 7)
    return header[:3].decode("ascii", "replace"), struct.unpack(">i", header[3:])[0]


def read_frame(conn):
    """The command and the payload of the next frame."""
    command, length = read_header(conn)
    return command, recv_exact(conn, length)
