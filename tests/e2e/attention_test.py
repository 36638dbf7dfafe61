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
import shutil
import subprocess
import sys
import tempfile

from PIL import Image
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


def handler_env(work):
    """A "steam" URI handler that records nothing and does nothing."""
    if not wine:
        return h.quiet_handler_env(work)
    for args in (["/ve", "/d", "URL:steam"], ["/v", "URL Protocol", "/d", ""]):
        subprocess.run(["wine", "reg", "add", r"HKCR\steam"] + args + ["/f"], check=True, capture_output=True)
    subprocess.run(["wine", "reg", "add", r"HKCR\steam\shell\open\command", "/ve", "/d",
                    "C:\\windows\\system32\\cmd.exe /c rem %1", "/f"], check=True, capture_output=True)
    return dict(os.environ)


def pixels(wid, work, name):
    """The window's pixels by colour: {"red": n, "green": n, "blue": [(x, y), ...]}."""
    img = Image.open(h.screenshot(wid, os.path.join(work, name + ".png"))).convert("RGB")
    found = {"red": 0, "green": 0, "blue": []}
    for i, (r, g, b) in enumerate(img.getdata()):
        if r > g + 100 and r > b + 100:
            found["red"] += 1
        elif g > r + 100 and g > b + 100:
            found["green"] += 1
        elif b > r + 80 and b > g + 60:
            found["blue"].append((i % img.width, i // img.width))
    return found


def start_button(wid, work):
    """The middle of the blue Start button, once the main screen shows it."""
    blue = pixels(wid, work, "main")["blue"]
    if len(blue) < 1000:
        return None
    xs, ys = [p[0] for p in blue], [p[1] for p in blue]
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


def wait_status(wid, work, colour):
    h.wait_for(lambda: pixels(wid, work, colour)[colour] > 50, 60, "the %s status" % colour)


def main_window():
    """The program window once it shows the main screen."""
    for wid in h.find_windows("ZORV Desktop"):
        try:
            if h.window_geometry(wid) == (600, 400):
                return wid
        except Exception:  # a window that has just gone
            pass
    return None


def main():
    xvfb = h.own_display()
    work = tempfile.mkdtemp(prefix="zorv-attention-")
    env = handler_env(work)
    log_path = os.path.join(h.wine_temp_dir() if wine else work, "Velmorandix", "logs.txt")
    log_start = len(h.read_log(log_path))
    messages = lambda: h.log_messages(h.read_log(log_path)[log_start:])  # noqa: E731
    manifest = h.ManifestServer(port, {"version": 16})
    game = h.GameTraffic()
    desk = Desk()
    out = open(os.path.join(work, "program.out"), "w")
    proc = subprocess.Popen((["wine"] if wine else []) + [program], env=env, stdout=out, stderr=out,
                            stdin=subprocess.DEVNULL)
    try:
        wid = h.wait_for(main_window, 180, "the 600 x 400 main screen")
        x, y = h.wait_for(lambda: start_button(wid, work), 30, "the Start button")
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(x), str(y), "click", "1"], check=True)

        def asked():
            """Native: the urgency hint. Wine: how many requests the window has sent."""
            return desk.urgent(wid) if not wine else desk.requests()

        # Another window in front: the turn to red asks for attention.
        game.on.set()
        wait_status(wid, work, "green")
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
        wait_status(wid, work, "green")
        before = asked()
        game.on.clear()
        wait_status(wid, work, "red")
        assert asked() == before, "an attention request while in front"

        # The reconnect request, with another window in front, asks again.
        desk.focus_own()
        before = asked()
        h.wait_for(lambda: RECONNECT_LINE in messages(), 60, "the reconnect request")
        h.wait_for(lambda: asked() and asked() != before, 10, "an attention request after the reconnect request")

        code = h.close_and_wait(proc, wid)
        assert code == 0, "exit status %d" % code
    except BaseException:
        out.flush()
        with open(os.path.join(work, "program.out"), errors="replace") as f:
            sys.stderr.write("program output:\n" + f.read()[-4000:] + "\nlog:\n" + "\n".join(messages()[-30:]) + "\n")
        sys.stderr.write("screenshots kept in %s\n" % work)
        raise
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        game.close()
        desk.close()
        manifest.close()
        if wine:
            subprocess.run(["wine", "reg", "delete", r"HKCR\steam", "/f"], capture_output=True)
        xvfb.close()
    shutil.rmtree(work, ignore_errors=True)
    print("attention ok")


main()
