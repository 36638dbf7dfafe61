#!/usr/bin/python3
"""Closing the window ends the program promptly while a notification waits on a session bus that
never answers. Two buses, one run each: a socket that accepts and never says a word, and a bus
daemon that is stopped (SIGSTOP), whose socket still takes connections into its backlog. The
program once waited about 85 s there, for the bus's own authentication limit.

Runs in a network namespace of its own: the game's traffic on port 27015 is the test's alone.

bus_close_test.py <program> <manifest port>
"""
import os
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402
from session_bus import SessionBus, on_own_bus  # noqa: E402

program, port = sys.argv[1], int(sys.argv[2])
# Far above the 1 s that a close may take, far below the old wait: a slow machine passes.
CLOSE_BOUND = 20


class SilentSocket:
    """A unix socket that accepts every connection and never reads or writes. It takes the bus's
    place when `silence` is called: until then a real bus answers there."""

    def __init__(self, path):
        self.path = path
        self.bus = SessionBus(path)
        self.address = self.bus.address
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path + ".silent")
        self.listener.listen(8)
        self.accepted = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                self.accepted.append(self.listener.accept()[0])
            except OSError:
                return

    def silence(self):
        os.rename(self.path + ".silent", self.path)

    def connected(self):
        return bool(self.accepted)

    def close(self):
        self.listener.close()
        for c in self.accepted:
            c.close()
        self.bus.close()


class StoppedDaemon:
    """A private session bus whose daemon is stopped when `silence` is called."""

    def __init__(self, path):
        self.path = path
        self.bus = SessionBus(path)
        self.address = self.bus.address

    def silence(self):
        os.kill(self.bus.proc.pid, signal.SIGSTOP)

    def connected(self):
        """A connection waits in the stopped daemon's backlog (its listening socket's Recv-Q)."""
        out = subprocess.run(["ss", "-xlH", "src", self.path], capture_output=True, text=True).stdout.split()
        return len(out) > 2 and int(out[2]) > 0

    def close(self):
        os.kill(self.bus.proc.pid, signal.SIGCONT)
        self.bus.close()


def close_time(make_bus):
    """Seconds from the close request to the program's end, with a notification under way on
    the bus that `make_bus` makes."""
    with h.StartedProgram(program, port, False, "bus-close") as run:
        bus, game, focus = on_own_bus(run, make_bus(os.path.join(run.work, "bus")))
        game.on.set()
        wid = run.start()
        h.wait_status(wid, run.work, "green")
        focus.give(None)
        # Silent only now: the capture may talk to the session bus at Start.
        bus.silence()
        # The turn to red sends the first notification, which connects to the bus.
        game.on.clear()
        h.wait_for(bus.connected, 30, "a connection to the bus")
        began = time.monotonic()
        h.close_window(wid)
        try:
            code = run.proc.wait(timeout=CLOSE_BOUND)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program still runs %d s after the close" % CLOSE_BOUND)
        assert code == 0, "exit status %d" % code
        return time.monotonic() - began


def main():
    for name, make_bus in (("a socket that never answers", SilentSocket), ("a stopped bus daemon", StoppedDaemon)):
        print("%s: the program ended %.2f s after the close" % (name, close_time(make_bus)), flush=True)
    print("bus close ok")


main()
