#!/usr/bin/python3
"""A game server that restarts while the player is connected, end to end: the game's traffic and
the server's status answers both stop. At the countdown's end the program does not ask the game
to reconnect, and says so in its log (and natively in a notification, and under the pointer on
the status line); when the server answers again it asks at once, once. Run by a2s_server.py,
which answers on port 27015 and is told to fall silent and to answer again through its control
port; in a network namespace of its own.

server_restart_test.py <program> <manifest port> [wine]
"""
import os
import subprocess
import sys
import time

from PIL import Image, ImageChops, ImageOps
from Xlib import X, display

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "presence"))
import zorv_harness as h  # noqa: E402

program, port = sys.argv[1], int(sys.argv[2])
wine = sys.argv[3:] == ["wine"]
CONNECT_URI = "steam://connect/127.0.0.1:27015"
HELD = "The server does not answer; the reconnect request waits for it"
ANSWERS = "The server answers again. Trying to connect to server"
EXPIRY = "No connection for 30 seconds. Trying to connect to server"
WAITING = "Waiting for the server to answer"


def red_box(wid, work):
    """The box of the red status text, or None."""
    img = Image.open(h.screenshot(wid, os.path.join(work, "red.png"))).convert("RGB")
    px = img.load()
    pts = [(x, y) for y in range(img.height) for x in range(img.width)
           if px[x, y][0] > px[x, y][1] + 100 and px[x, y][0] > px[x, y][2] + 100]
    if not pts:
        return None
    return min(p[0] for p in pts), min(p[1] for p in pts), max(p[0] for p in pts), max(p[1] for p in pts)


def tooltip_text(wid, work, box):
    """With the pointer resting on the status line, the tooltip's text as tesseract reads it."""
    away = Image.open(h.screenshot(wid, os.path.join(work, "away.png"))).convert("RGB")
    subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(box[0] + 5), str((box[1] + box[3]) // 2)],
                   check=True)

    def shown():
        tip = Image.open(h.screenshot(wid, os.path.join(work, "tooltip.png"))).convert("RGB")
        diff = ImageChops.difference(tip, away).getbbox()
        # The countdown changes the status line itself once a second: the tooltip is what is
        # below it.
        if not diff or diff[3] <= box[3] + 4:
            return None
        part = ImageOps.grayscale(tip.crop((0, box[3] + 2, tip.width, tip.height)))
        big = part.resize((part.width * 3, part.height * 3), Image.LANCZOS)
        path = os.path.join(work, "tooltip-ocr.png")
        big.point(lambda v: 0 if v < 170 else 255).save(path)
        out = subprocess.run(["tesseract", path, "-", "--psm", "6"], capture_output=True, text=True, check=True)
        return out.stdout if WAITING in out.stdout else None
    try:
        return h.wait_for(shown, 20, "the tooltip's line '%s'" % WAITING)
    finally:
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), "590", "390"], check=True)


def main():
    with h.StartedProgram(program, port, wine, "restart", record=True) as run:
        record = None
        if not wine:
            # The notifications, on a private session bus with a recording service.
            from session_bus import SessionBus
            bus = run.closing(SessionBus(os.path.join(run.work, "bus")))
            run.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
            for name in ("SUDO_UID", "SUDO_GID", "SUDO_USER", "PKEXEC_UID"):
                run.env.pop(name, None)
            record = bus.recorder(os.path.join(run.work, "record.jsonl"))
        game = run.closing(h.GameTraffic())
        wid = run.start()
        h.wait_for(lambda: h.handler_calls(run.record), 30, "the connect URI at Start")
        game.on.set()
        h.wait_status(wid, run.work, "green")
        if not wine:
            # Nothing has the focus: the program is not in front, so it notifies.
            d = display.Display()
            d.set_input_focus(X.NONE, X.RevertToNone, X.CurrentTime)
            d.sync()
            d.close()

        # The restart: no traffic, no answers.
        game.on.clear()
        h.a2s_server("silent")
        h.wait_status(wid, run.work, "red")
        h.wait_for(lambda: HELD in run.messages(), 60, "the held request's line")
        assert h.handler_calls(run.record) == [CONNECT_URI], h.handler_calls(run.record)
        assert EXPIRY not in run.messages(), run.messages()[-10:]
        tooltip_text(wid, run.work, h.wait_for(lambda: red_box(wid, run.work), 10, "the red status"))

        # The server is back: asked at once.
        assert h.handler_calls(run.record) == [CONNECT_URI], h.handler_calls(run.record)
        h.a2s_server("answer")
        back = time.monotonic()
        h.wait_for(lambda: len(h.handler_calls(run.record)) >= 2, 30, "the request once the server answers")
        asked_after = time.monotonic() - back
        game.on.set()
        h.wait_status(wid, run.work, "green")
        messages = run.messages()
        assert messages.count(HELD) == 1 and messages.count(ANSWERS) == 1, messages[-10:]
        assert messages.index(HELD) < messages.index(ANSWERS), messages[-10:]
        assert EXPIRY not in messages, messages[-10:]
        assert h.handler_calls(run.record) == [CONNECT_URI] * 2, h.handler_calls(run.record)
        if record is not None:
            h.wait_for(lambda: len(record.calls()) >= 4, 30, "the notification of the connection back")
            said = [c["summary"] for c in record.calls()]
            assert said[:3] == ["Connection to ZORV Loopback lost; reconnecting in 30 s",
                                "ZORV Loopback does not answer; you will be reconnected when it does",
                                "Asked the game to reconnect (request 1)"], said
            assert said[3].startswith("Connected again after "), said

        code = h.close_and_wait(run.proc, wid)
        assert code == 0, "exit status %d" % code
    print("server restart ok: asked %.1f s after the server answered again" % asked_after)


main()
