#!/usr/bin/python3
"""The notifications of the Linux program, as the desktop's notification service receives them on
a private session bus: first with no service on the bus, though one is installed where a desktop
keeps them (one log line, and the program goes on), then with a recording service: the turn to
red, the reconnect request and the connection back, in that order, each replacing the one
before; nothing while the program's window has the focus; "Stop reconnecting" on a notification
of the loss that lasts stops the run, and on one of an earlier loss does nothing; and a sender
stopped by SIGSTOP holds up neither the window, nor the capture, nor the end.

Runs in a network namespace of its own: the game's traffic on port 27015 is the test's alone.

notifications_test.py <program> <manifest port>
"""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402
from session_bus import SessionBus, on_own_bus, senders  # noqa: E402

program, port = sys.argv[1], int(sys.argv[2])
RECONNECT_LINE = "No connection for 30 seconds. Trying to connect to server"
NO_SERVICE = "No desktop notification service answers ("
LOST = "Connection to 127.0.0.1:27015 lost; reconnecting in 30 s"
STOP_ACTION = ["stop", "Stop reconnecting"]
RUN_END = "Closed all devices"
# Far above the 1 s that a close may take: a slow machine passes.
CLOSE_BOUND = 20


def summaries(record):
    return [c["summary"] for c in record.calls()]


def main():
    with h.StartedProgram(program, port, False, "notifications") as run:
        bus, game, focus = on_own_bus(run, SessionBus(os.path.join(run.work, "bus")))
        wid = run.start()
        no_service = lambda: [m for m in run.messages() if m.startswith(NO_SERVICE)]  # noqa: E731

        # No service on the bus: one line, and the window goes on to show the status.
        game.on.set()
        h.wait_status(wid, run.work, "green")
        focus.give(None)
        game.on.clear()
        h.wait_for(no_service, 30, "the line about the missing service")
        assert not bus.activated(), "the bus started the notification service installed on the machine"
        game.on.set()
        h.wait_status(wid, run.work, "green")

        # A service answers from now on; the three moments of an outage, in order.
        record = bus.recorder(os.path.join(run.work, "record.jsonl"))
        game.on.clear()
        h.wait_for(lambda: summaries(record) == [LOST], 30, "the turn to red")
        h.wait_for(lambda: len(summaries(record)) >= 2, 60, "the reconnect request")
        game.on.set()
        h.wait_for(lambda: len(summaries(record)) >= 3, 30, "the connection back")
        calls = record.calls()
        said = [c["summary"] for c in calls]
        assert said[1] == "Asked the game to reconnect (request 1)", said
        assert said[2].startswith("Connected again after ") and said[2].endswith(" s"), said
        first = calls[0]["id"]
        assert [c["replaces_id"] for c in calls] == [0, first, first], calls
        assert all(c["app"] == "ZORV Desktop" for c in calls), calls
        # The loss's notifications offer to stop; the one that ends it does not, and its id
        # clicked now (an old notification of that loss) stops nothing: the run goes on below.
        assert [c["actions"] for c in calls] == [STOP_ACTION, STOP_ACTION, []], calls
        record.invoke(first, "stop")

        # The window in front: an outage and its request go by without a word.
        focus.give(wid)
        game.on.clear()
        h.wait_for(lambda: run.messages().count(RECONNECT_LINE) == 2, 60, "the second reconnect request")
        game.on.set()
        h.wait_status(wid, run.work, "green")
        # Behind again, the next turn to red is told, and nothing came between.
        focus.give(None)
        game.on.clear()
        h.wait_for(lambda: len(summaries(record)) >= 4, 30, "the turn to red behind")
        assert summaries(record)[3:] == [LOST], summaries(record)

        # "Stop reconnecting" while the loss lasts: the run stops, as with the button.
        ended = run.messages().count(RUN_END)
        record.invoke(record.calls()[3]["id"], "stop")
        h.wait_for(lambda: run.messages().count(RUN_END) == ended + 1, 30, "the run to end")
        h.wait_for(lambda: not any(h.pixels(wid, run.work, "stopped")[c] > 50 for c in ("green", "red")), 30,
                   "the status 'Not started'")
        h.click(wid, *h.start_button(wid, run.work))
        focus.give(None)

        # One sender made them all. Stopped, it holds up nothing: the capture and the window go
        # on, and a close ends the program at once, and the sender with it.
        sender, = senders(run.proc.pid)
        os.kill(sender, signal.SIGSTOP)
        game.on.set()
        h.wait_status(wid, run.work, "green")
        game.on.clear()
        h.wait_status(wid, run.work, "red")
        game.on.set()
        h.wait_status(wid, run.work, "green")
        began = time.monotonic()
        code = h.close_and_wait(run.proc, wid, timeout=CLOSE_BOUND)
        assert code == 0, "exit status %d" % code
        assert time.monotonic() - began < CLOSE_BOUND
        assert not os.path.exists("/proc/%d" % sender), "the stopped sender outlived the program"
        assert len(no_service()) == 1, no_service()
        assert run.messages().count(RECONNECT_LINE) == 2, "a request after 'Stop reconnecting'"
    print("notifications ok")


main()
