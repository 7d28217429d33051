#!/usr/bin/env python3
"""A hostile client for the tests: connects to a sync server, says nothing, and reconnects at once whenever
it is dropped or refused, for a bounded time.

Usage: hog.py PORT SECONDS
Prints the number of connections it held when it ends.
"""
import socket
import sys
import time


def main():
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    end = time.monotonic() + seconds
    held = 0
    while time.monotonic() < end:
        try:
            conn = socket.create_connection(("127.0.0.1", port), timeout=1)
        except OSError:
            time.sleep(0.001)
            continue
        held += 1
        conn.settimeout(max(0.01, end - time.monotonic()))
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        conn.close()
    print(held, flush=True)


if __name__ == "__main__":
    main()
