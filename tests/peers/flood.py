#!/usr/bin/env python3
"""Connections that hold a sync server's doors without identifying themselves, from addresses of their own
on loopback: silent ones, TLS handshakes that stall after their first bytes, and a flood of TLS handshakes
dropped half-way, again and again. Prints "ready" once the held connections are open, runs for SECONDS.

Usage: flood.py HOST CLEAR_PORT TLS_PORT SECONDS
"""
import socket
import sys
import threading
import time

host, clear_port, tls_port, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
end = time.monotonic() + seconds
held = []

# The first bytes of a TLS ClientHello record: enough for the server to wait for the rest.
HELLO_START = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03])


def connect(source, port):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(2)
    s.connect((host, port))
    return s


for _ in range(200):
    held.append(connect("127.0.0.2", clear_port))
for _ in range(200):
    s = connect("127.0.0.3", tls_port)
    s.sendall(HELLO_START)
    held.append(s)
print("ready", flush=True)


def flood():
    while time.monotonic() < end:
        try:
            s = connect("127.0.0.4", tls_port)
            s.sendall(HELLO_START)
            s.close()
        except OSError:
            time.sleep(0.01)


threads = [threading.Thread(target=flood) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for s in held:
    s.close()
