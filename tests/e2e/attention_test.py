#!/usr/bin/python3
"""The window asks for the player's attention, as a player in another window sees it: while a
window of this test has the focus, the status turning red and then the reconnect request each
set the program window's urgency hint (WM_HINTS), and giving the program window the focus clears
it; while the program window has the focus, a turn to red asks for nothing. Under Wine,
FlashWindowEx reaches X as a _NET_WM_STATE_DEMANDS_ATTENTION request to the window manager
(sent to the root window), which the test receives in place of one.

Runs in network and mount namespaces of its own: the game's traffic on port 27015 and the X
display are the test's alone.

attention_test.py <program> <manifest port> [wine]
"""
import os
import sys

from Xlib import X, Xutil, display, protocol

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402

program, port = sys.argv[1], int(sys.argv[2])
wine = sys.argv[3:] == ["wine"]
RECONNECT_LINE = "No connection for 30 seconds. Trying to connect to server"


class Desk:
    """The test's own X connection: a window of its own to hold the focus, the program window's
    urgency hint, and (under Wine) the attention requests sent to the root window."""

    def __init__(self):
        self.d = display.Display()
        root = self.d.screen().root
        root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.demands = self.d.intern_atom("_NET_WM_STATE_DEMANDS_ATTENTION")
        self.wm_state = self.d.intern_atom("_NET_WM_STATE")
        self.own = root.create_window(700, 10, 200, 100, 0, self.d.screen().root_depth,
                                      background_pixel=self.d.screen().white_pixel)
        self.own.map()
        self.d.sync()
        self.asked = 0

    def focus(self, wid):
        """Gives `wid` the focus as a window manager does: the input focus, and WM_TAKE_FOCUS,
        which is what makes Wine activate its window."""
        w = self.d.create_resource_object("window", wid)
        self.d.set_input_focus(w, X.RevertToParent, X.CurrentTime)
        take = self.d.intern_atom("WM_TAKE_FOCUS")
        w.send_event(protocol.event.ClientMessage(window=w, client_type=self.d.intern_atom("WM_PROTOCOLS"),
                                                  data=(32, [take, X.CurrentTime, 0, 0, 0])), event_mask=0)
        self.d.sync()

    def focus_own(self):
        self.d.set_input_focus(self.own, X.RevertToParent, X.CurrentTime)
        self.d.sync()

    def urgent(self, wid):
        hints = self.d.create_resource_object("window", wid).get_wm_hints()
        return bool(hints and hints.flags & Xutil.UrgencyHint)

    def requests(self):
        """How many attention requests have come (only the program shows windows on this display)."""
        while self.d.pending_events():
            e = self.d.next_event()
            if e.type == X.ClientMessage and e.client_type == self.wm_state:
                action, first = e.data[1][0], e.data[1][1]
                if action == 1 and first == self.demands:  # _NET_WM_STATE_ADD
                    self.asked += 1
        return self.asked

    def close(self):
        self.d.close()


def main():
    with h.StartedProgram(program, port, wine, "attention") as run:
        game = run.closing(h.GameTraffic())
        desk = run.closing(Desk())
        work = run.work
        wid = run.start()

        def asked():
            """Native: the urgency hint. Wine: how many requests the window has sent."""
            return desk.urgent(wid) if not wine else desk.requests()

        # Another window in front: the turn to red asks for attention.
        game.on.set()
        h.wait_status(wid, work, "green")
        desk.focus_own()
        before = asked()
        assert not before, "an attention request while the status is green"
        game.on.clear()
        h.wait_for(lambda: asked() and asked() != before, 30, "an attention request at the turn to red")

        # The program window comes to the front: the request ends (Windows ends it by itself).
        desk.focus(wid)
        if not wine:
            h.wait_for(lambda: not desk.urgent(wid), 10, "the urgency hint cleared by the focus")

        # In front, a turn to red asks for nothing. The request would be made before the red
        # frame is drawn.
        game.on.set()
        h.wait_status(wid, work, "green")
        before = asked()
        game.on.clear()
        h.wait_status(wid, work, "red")
        assert asked() == before, "an attention request while in front"

        # The reconnect request, with another window in front, asks again.
        desk.focus_own()
        before = asked()
        h.wait_for(lambda: RECONNECT_LINE in run.messages(), 60, "the reconnect request")
        h.wait_for(lambda: asked() and asked() != before, 10, "an attention request after the reconnect request")

        code = h.close_and_wait(run.proc, wid)
        assert code == 0, "exit status %d" % code
    print("attention ok")


main()
