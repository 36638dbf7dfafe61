#!/usr/bin/python3
"""A game server's A2S_INFO side on loopback, for the server status tests: one port that answers
(with a challenge first, as current Source servers do) and one that never answers. It runs the
command given after "--" with ZORV_A2S_PORT and ZORV_A2S_SILENT_PORT set, and exits with its status.

a2s_server.py [--port N] -- command ...
"""
import os
import socket
import struct
import subprocess
import sys
import threading

REQUEST = b"\xff\xff\xff\xffTSource Engine Query\x00"
CHALLENGE = b"\x5a\x4f\x52\x56"


def info_reply():
    r = b"\xff\xff\xff\xffI" + bytes([17])
    for s in ("ZORV Loopback", "de_dust2", "cstrike", "Counter-Strike: Source"):
        r += s.encode() + b"\0"
    r += struct.pack("<HBBBccBB", 240, 7, 24, 0, b"d", b"l", 0, 1) + b"1.0.0.71\0"
    r += bytes([0x80 | 0x20]) + struct.pack("<H", 27015) + b"zorv\0"
    return r


def serve(sock):
    while True:
        try:
            data, peer = sock.recvfrom(2048)
        except OSError:
            return
        if data == REQUEST:
            sock.sendto(b"\xff\xff\xff\xffA" + CHALLENGE, peer)
        elif data == REQUEST + CHALLENGE:
            sock.sendto(info_reply(), peer)


def main():
    args = sys.argv[1:]
    port = 0
    if args[:1] == ["--port"]:
        port, args = int(args[1]), args[2:]
    assert args[:1] == ["--"], __doc__
    answering = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    answering.bind(("127.0.0.1", port))
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    threading.Thread(target=serve, args=(answering,), daemon=True).start()
    env = dict(os.environ, ZORV_A2S_PORT=str(answering.getsockname()[1]),
               ZORV_A2S_SILENT_PORT=str(silent.getsockname()[1]))
    sys.exit(subprocess.run(args[1:], env=env).returncode)


main()
