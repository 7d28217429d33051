#!/usr/bin/env python3
"""A sync peer of our own, written with Python's ssl module, speaking the frames inside TLS 1.3.

  tls_peer.py put HOST PORT CA SERVER_SUM CLIENT_SUM PAYLOAD   challenge, then put PAYLOAD (zstd bytes)
  tls_peer.py get HOST PORT CA SERVER_SUM CLIENT_SUM OUT       challenge, then get the reply into OUT
  tls_peer.py serve CERT KEY PORT_FILE SERVER_SUM CLIENT_SUM PAYLOAD OUT
      serves one connection on 127.0.0.1 (its port written to PORT_FILE): answers the challenge, then a
      GET with PAYLOAD, or stores the payload of a PUT in OUT

The sums are the identity checksums (swmail checksum ID). Every wait is bounded by a 10 s timeout.
"""
import os
import socket
import ssl
import struct
import sys

# The shared frame module is imported from the source tree, which the tests leave as they found it.
sys.dont_write_bytecode = True
from sync_frames import frame, read_frame

TIMEOUT = 10


def client(host, port, ca, server_sum, client_sum):
    context = ssl.create_default_context(cafile=ca)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    raw = socket.create_connection((host, int(port)), timeout=TIMEOUT)
    conn = context.wrap_socket(raw, server_hostname=host)
    assert conn.version() == "TLSv1.3", conn.version()
    conn.sendall(frame("CLG", struct.pack(">i", int(server_sum))))
    command, payload = read_frame(conn)
    if command != "RSP" or struct.unpack(">i", payload)[0] != int(client_sum):
        raise SystemExit("bad challenge answer: %s %r" % (command, payload))
    return conn


def serve(cert, key, port_file, server_sum, client_sum, payload_file, out):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(cert, key)
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(TIMEOUT)
    with open(port_file + ".part", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".part", port_file)
    raw, _ = listener.accept()
    raw.settimeout(TIMEOUT)
    conn = context.wrap_socket(raw, server_side=True)
    command, payload = read_frame(conn)
    if command != "CLG" or struct.unpack(">i", payload)[0] != int(server_sum):
        raise SystemExit("bad challenge: %s %r" % (command, payload))
    conn.sendall(frame("RSP", struct.pack(">i", int(client_sum))))
    command, payload = read_frame(conn)
    if command == "GET":
        with open(payload_file, "rb") as f:
            conn.sendall(frame("RET", f.read()))
        try:
            conn.recv(1)  # the client closes once it has the reply
        except (ssl.SSLError, OSError):
            pass
    elif command == "PUT":
        with open(out, "wb") as f:
            f.write(payload)
    else:
        raise SystemExit("unexpected frame " + command)
    conn.close()


def main(argv):
    mode = argv[1]
    if mode == "put":
        conn = client(*argv[2:7])
        with open(argv[7], "rb") as f:
            conn.sendall(frame("PUT", f.read()))
        # The server closes once it has taken the put.
        if conn.recv(1) != b"":
            raise SystemExit("the server sent more than expected")
        conn.close()
    elif mode == "get":
        conn = client(*argv[2:7])
        conn.sendall(frame("GET"))
        command, payload = read_frame(conn)
        if command != "RET":
            raise SystemExit("unexpected reply " + command)
        with open(argv[7], "wb") as f:
            f.write(payload)
        conn.close()
    elif mode == "serve":
        serve(*argv[2:9])
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
