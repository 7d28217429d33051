#!/usr/bin/env python3
"""An independent sync peer for the tests: a server that misbehaves in one chosen way.

Usage: sync_peer.py MODE CLIENT_CHECK SERVER_CHECK [ARG]

Listens on a free loopback port (printed on the first line of standard output), serves one connection in
the way MODE says, and exits. CLIENT_CHECK and SERVER_CHECK are the identity checksums of the pair (as
`swmail checksum` prints them). A frame is three command letters, a big-endian 32-bit payload length and
the payload.

Modes (after a correct handshake unless told otherwise):
  read-then-close N   read N bytes of the PUT frame, then close without reading the rest
  take-then-reset     read the whole PUT frame, then end the connection with a reset
  take-then-close     read the whole PUT frame, then close in order
  close-after-rsp     send RSP, then close at once
  split-rsp           send RSP in two pieces, some time apart, then serve a GET with RET of ARG (hex)
  ret-truncated       answer GET with a RET that announces more bytes than it sends, then close
  ret-extra           answer GET with a complete RET (of ARG, hex) followed by stray bytes
  ret-drip            answer GET with a RET of 1000 bytes sent one byte every 0.2 s
"""
import socket
import struct
import sys
import time

# The shared frame module is imported from the source tree, which the tests leave as they found it.
sys.dont_write_bytecode = True
from sync_frames import frame, read_header, recv_exact

DEADLINE = 20  # seconds; every wait of the peer ends by then


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def main():
    mode, client_check, server_check = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    arg = sys.argv[4] if len(sys.argv) > 4 else ""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(DEADLINE)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.settimeout(DEADLINE)

    command, length = read_header(conn)
    challenge = struct.unpack(">i", recv_exact(conn, length))[0] if length == 4 else None
    if command != "CLG" or challenge != server_check:
        conn.close()
        return
    rsp = frame("RSP", struct.pack(">i", client_check))
    if mode == "split-rsp":
        conn.sendall(rsp[:5])
        time.sleep(0.3)
        conn.sendall(rsp[5:])
    else:
        conn.sendall(rsp)
    if mode == "close-after-rsp":
        conn.close()
        return

    command, length = read_header(conn)
    if command == "PUT":
        if mode == "read-then-close":
            recv_exact(conn, min(int(arg), length))
            conn.close()
        elif mode == "take-then-reset":
            recv_exact(conn, length)
            reset(conn)
        else:
            recv_exact(conn, length)
            conn.close()
        return
    if command == "GET":
        payload = bytes.fromhex(arg)
        if mode == "ret-truncated":
            conn.sendall(frame("RET", payload)[:-3] if payload else b"RET" + struct.pack(">i", 10))
            conn.close()
        elif mode == "ret-drip":
            conn.sendall(b"RET" + struct.pack(">i", 1000))
            for _ in range(int(DEADLINE / 0.2)):
                try:
                    conn.sendall(b"x")
                except OSError:
                    break
                time.sleep(0.2)
            conn.close()
        elif mode == "ret-extra":
            conn.sendall(frame("RET", payload) + b"stray bytes")
            time.sleep(0.5)
            conn.close()
        else:
            conn.sendall(frame("RET", payload))
            # The client closes once it has the reply.
            try:
                conn.recv(1)
            except OSError:
                pass
            conn.close()


if __name__ == "__main__":
    main()
