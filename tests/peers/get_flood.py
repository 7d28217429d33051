#!/usr/bin/env python3
"""A hostile authenticated client for the tests: sends GET after GET without reading the replies.

Usage: get_flood.py PORT CLIENT_CHECK SERVER_CHECK SECONDS
Prints "dropped after N gets" once the server ends the connection, or "held N gets" when SECONDS pass first.
"""
import socket
import struct
import sys
import time


def main():
    port, client_check, server_check, seconds = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]),
                                                 float(sys.argv[4]))
    conn = socket.create_connection(("127.0.0.1", port), timeout=10)
    conn.sendall(b"CLG" + struct.pack(">i", 4) + struct.pack(">i", server_check))
    rsp = b""
    while len(rsp) < 11:
        piece = conn.recv(11 - len(rsp))
        if not piece:
            print("refused", flush=True)
            return
        rsp += piece
    assert rsp == b"RSP" + struct.pack(">i", 4) + struct.pack(">i", client_check), rsp
    # Keep the receive side small, so that the replies stay queued on the server.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    conn.settimeout(0.05)
    gets = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            conn.send(b"GET" + struct.pack(">i", 0))
            gets += 1
        except socket.timeout:
            pass
        except OSError:
            print("dropped after %d gets" % gets, flush=True)
            return
        time.sleep(0.01)
    print("held %d gets" % gets, flush=True)


if __name__ == "__main__":
    main()
