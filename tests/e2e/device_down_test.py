#!/usr/bin/python3
"""A capture device that goes down while the program watches: the program says so once ("Device
... is down"), costs next to nothing while it stays down, and once the device is up again the
game's traffic on it turns the status green. The device is one end of a veth pair (zv0, zv1) that
the test makes in the network namespace it runs in; the game's datagrams are frames put on zv1.

device_down_test.py <program> <manifest port> [wine]
"""
import os
import re
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402

program, port = sys.argv[1], int(sys.argv[2])
wine = sys.argv[3:] == ["wine"]
SPAN = 3.0  # seconds measured with the device up, then down


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True)


def wake_ups(pid):
    """Context switches of all the process's threads so far: each wake-up of a thread that
    sleeps is one."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                total += sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
        except OSError:
            pass  # a thread that has just ended
    return total


def wake_ups_over(pid, seconds):
    before = wake_ups(pid)
    time.sleep(seconds)  # the span measured, not a wait for anything
    return wake_ups(pid) - before


def game_frame():
    """An Ethernet frame with a UDP datagram from the server (127.0.0.1:27015)."""
    payload = b"\x01game"
    udp = struct.pack("!HHHH", 27015, 40000, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                         socket.inet_aton("127.0.0.1"), socket.inet_aton("127.0.0.1"))
    return b"\xff" * 6 + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00" + header + udp


def main():
    # Only in a network namespace of the test's own (the test runs under one).
    ip("link", "add", "zv0", "type", "veth", "peer", "name", "zv1")
    ip("link", "set", "zv0", "up")
    ip("link", "set", "zv1", "up")
    with h.StartedProgram(program, port, wine, "device-down") as run:
        sender = run.closing(socket.socket(socket.AF_PACKET, socket.SOCK_RAW))
        sender.bind(("zv1", 0))
        down_lines = lambda: [m for m in run.messages() if re.fullmatch(r"Device .* is down", m)]  # noqa: E731
        wid = run.start()
        # lo, zv0 and zv1 at least.
        h.wait_for(lambda: run.messages().count("Start monitoring packets") >= 3, 60, "capture on every device")
        up = wake_ups_over(run.proc.pid, SPAN)

        ip("link", "set", "zv0", "down")
        h.wait_for(down_lines, 30, "the line saying the device is down")
        down = wake_ups_over(run.proc.pid, SPAN)
        print("wake-ups in %.0f s: %d with the device up, %d with it down" % (SPAN, up, down))
        # A reader that reads a device that is down again at once, or a library that polls it
        # every millisecond, wakes about a thousand times a second; one that reads it once a
        # second wakes fewer times than it did while the device was up.
        assert down < up + 50 * SPAN, "the device that is down is read all the time"

        ip("link", "set", "zv0", "up")

        def green():
            sender.send(game_frame())
            return h.pixels(wid, run.work, "green")["green"] > 50
        h.wait_for(green, 60, "the green status from the game's traffic on the device back up")
        assert len(down_lines()) == 1, down_lines()
        assert not any(m.startswith("Could not read from device") for m in run.messages()), run.messages()

        code = h.close_and_wait(run.proc, wid)
        assert code == 0, "exit status %d" % code
    print("device down ok")


main()
