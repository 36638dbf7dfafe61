#!/usr/bin/python3
"""A game server's A2S_INFO side on loopback, for the server status tests: one port that answers
(with a challenge first, as current Source servers do) and one that never answers. It runs the
command given after "--" with ZORV_A2S_PORT, ZORV_A2S_SILENT_PORT and ZORV_A2S_CONTROL_PORT set,
and exits with its status.
A datagram "FLOOD <port>" to the answering port makes it send 150 replies that nobody asked for
to 127.0.0.1:<port>, then "DONE" to the asker. With --browser, a second program queries the
answering port from the start as a server browser does (info with the challenge it already
knows, players, rules, every 20 ms) until the command ends. Its players and rules requests get
replies too large for one datagram, split as GoldSrc and Source servers split them.
The control port (on another port than the game's, so that no capture takes it for game
traffic) takes "silent" (the answering port drops every request, as a server that is down),
"answer" (it answers again) and "players N" (the count its replies give, of 24); each is in
force once it has answered "ok".

a2s_server.py [--port N] [--browser] -- command ...
"""
import os
import socket
import struct
import subprocess
import sys
import threading
import time

REQUEST = b"\xff\xff\xff\xffTSource Engine Query\x00"
CHALLENGE = b"\x5a\x4f\x52\x56"
PLAYERS = b"\xff\xff\xff\xffU\xff\xff\xff\xff"
RULES = b"\xff\xff\xff\xffV\xff\xff\xff\xff"
SPLIT = struct.pack("<i", -2)
FRAGMENT = 1248


STATE = {"silent": False, "players": 7}


def info_reply(name="ZORV Loopback"):
    r = b"\xff\xff\xff\xffI" + bytes([17])
    for s in (name, "de_dust2", "cstrike", "Counter-Strike: Source"):
        r += s.encode() + b"\0"
    r += struct.pack("<HBBBccBB", 240, STATE["players"], 24, 0, b"d", b"l", 0, 1) + b"1.0.0.71\0"
    r += bytes([0x80 | 0x20]) + struct.pack("<H", 27015) + b"zorv\0"
    return r


def players_reply():
    r = b"\xff\xff\xff\xffD" + bytes([60])
    for i in range(60):
        r += bytes([i]) + ("player %d with a long name" % i).encode() + b"\0" + struct.pack("<if", i, 60.0 * i)
    return r


def rules_reply():
    r = b"\xff\xff\xff\xffE" + struct.pack("<H", 100)
    for i in range(100):
        r += ("sv_rule_%d" % i).encode() + b"\0" + b"0" * 20 + b"\0"
    return r


def split(reply, split_id, source):
    """The reply's fragments: Source's header has total, number and fragment size; GoldSrc's one
    byte, the number in its high nibble and the total in its low one."""
    parts = [reply[i:i + FRAGMENT] for i in range(0, len(reply), FRAGMENT)]
    head = SPLIT + struct.pack("<I", split_id)
    if source:
        return [head + struct.pack("<BBH", len(parts), n, FRAGMENT) + p for n, p in enumerate(parts)]
    return [head + bytes([n << 4 | len(parts)]) + p for n, p in enumerate(parts)]


def serve(sock):
    split_id = 0
    while True:
        try:
            data, peer = sock.recvfrom(2048)
        except OSError:
            return
        if STATE["silent"] and not data.startswith(b"FLOOD "):
            continue
        if data == REQUEST:
            sock.sendto(b"\xff\xff\xff\xffA" + CHALLENGE, peer)
        elif data == REQUEST + CHALLENGE:
            sock.sendto(info_reply(), peer)
        elif data in (PLAYERS, RULES):
            split_id += 1
            for fragment in split(players_reply() if data == PLAYERS else rules_reply(), split_id, data == RULES):
                sock.sendto(fragment, peer)
        elif data.startswith(b"FLOOD "):
            to = ("127.0.0.1", int(data[6:]))
            for i in range(150):
                sock.sendto(info_reply("UNSOLICITED U%d" % i), to)
            sock.sendto(b"DONE", peer)


def control(sock):
    while True:
        try:
            data, peer = sock.recvfrom(64)
        except OSError:
            return
        words = data.decode(errors="replace").split()
        if words == ["silent"] or words == ["answer"]:
            STATE["silent"] = words == ["silent"]
        elif len(words) == 2 and words[0] == "players" and words[1].isdigit():
            STATE["players"] = int(words[1])
        else:
            sock.sendto(b"unknown", peer)
            continue
        sock.sendto(b"ok", peer)


def browse(port):
    """The second program: says "ready" once the server has answered it, then goes on querying,
    for at most ten minutes."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.connect(("127.0.0.1", port))
    sock.settimeout(0.02)
    ready = False
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        for request in (REQUEST + CHALLENGE, b"\xff\xff\xff\xffU\xff\xff\xff\xff", b"\xff\xff\xff\xffV\xff\xff\xff\xff"):
            sock.send(request)
        try:
            sock.recv(2048)
            if not ready:
                print("ready", flush=True)
                ready = True
        except (socket.timeout, ConnectionRefusedError):
            pass
        time.sleep(0.02)


def main():
    args = sys.argv[1:]
    if args[:1] == ["--browse"]:
        return browse(int(args[1]))
    port = 0
    if args[:1] == ["--port"]:
        port, args = int(args[1]), args[2:]
    browser = args[:1] == ["--browser"]
    if browser:
        args = args[1:]
    assert args[:1] == ["--"], __doc__
    answering = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    answering.bind(("127.0.0.1", port))
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    controls = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    controls.bind(("127.0.0.1", 0))
    threading.Thread(target=serve, args=(answering,), daemon=True).start()
    threading.Thread(target=control, args=(controls,), daemon=True).start()
    env = dict(os.environ, ZORV_A2S_PORT=str(answering.getsockname()[1]),
               ZORV_A2S_SILENT_PORT=str(silent.getsockname()[1]),
               ZORV_A2S_CONTROL_PORT=str(controls.getsockname()[1]))
    other = None
    if browser:
        other = subprocess.Popen([sys.executable, __file__, "--browse", str(answering.getsockname()[1])],
                                 stdout=subprocess.PIPE, text=True)
        assert other.stdout.readline().strip() == "ready", "the browser got no answer"
    try:
        code = subprocess.run(args[1:], env=env).returncode
    finally:
        if other:
            other.kill()
            other.wait()
    sys.exit(code)


main()
