#!/usr/bin/python3
"""The notification-area icon of the Windows program under Wine, in a system tray that the test
owns (an XEmbed _NET_SYSTEM_TRAY_S0 selection owner, where Wine docks its tray icons): the icon
comes with the main screen; its tooltip follows the status; its menu's Stop and Start act as the
button does; behind another window the turn to red shows a balloon; minimising hides the window
and a left click on the icon shows it; Quit ends the program with status 0 and takes the icon
away.

Runs in a network namespace of its own: the game's traffic on port 27015 is the test's alone.

tray_test.py <program> <manifest port>
"""
import os
import subprocess
import sys

from Xlib import X, display, protocol

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402

program, port = sys.argv[1], int(sys.argv[2])
REQUEST_DOCK = 0
NORMAL_STATE, ICONIC_STATE = 1, 3


class Tray:
    """A system tray: takes the selection, announces itself, and embeds every icon docked."""

    def __init__(self):
        self.d = display.Display()
        screen = self.d.screen()
        self.root = screen.root
        self.win = self.root.create_window(0, 960, 400, 40, 0, screen.root_depth, background_pixel=screen.white_pixel,
                                           event_mask=X.SubstructureNotifyMask)
        self.win.map()
        selection = self.d.intern_atom("_NET_SYSTEM_TRAY_S0")
        self.win.set_selection_owner(selection, X.CurrentTime)
        self.opcode = self.d.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
        self.xembed = self.d.intern_atom("_XEMBED")
        manager = protocol.event.ClientMessage(window=self.root, client_type=self.d.intern_atom("MANAGER"),
                                               data=(32, [X.CurrentTime, selection, self.win.id, 0, 0]))
        self.root.send_event(manager, event_mask=X.StructureNotifyMask)
        self.d.sync()
        self.icons = []  # docked and not yet gone, in docking order

    def poll(self):
        while self.d.pending_events():
            e = self.d.next_event()
            if e.type == X.ClientMessage and e.client_type == self.opcode and e.data[1][1] == REQUEST_DOCK:
                self.embed(e.data[1][2])
            elif e.type in (X.DestroyNotify, X.UnmapNotify) and e.window.id in self.icons:
                self.icons.remove(e.window.id)
        return self.icons

    def embed(self, wid):
        icon = self.d.create_resource_object("window", wid)
        icon.reparent(self.win, 40 * len(self.icons), 4)
        icon.configure(width=32, height=32)
        notify = protocol.event.ClientMessage(window=icon, client_type=self.xembed,
                                              data=(32, [X.CurrentTime, 0, 0, self.win.id, 0]))
        icon.send_event(notify, event_mask=0)
        icon.map()
        self.d.sync()
        self.icons.append(wid)

    def close(self):
        self.d.close()


def click(wid, button):
    subprocess.run(["xdotool", "mousemove", "--window", str(wid), "16", "16", "click", str(button)], check=True)


def viewable_popups(d):
    """Mapped override-redirect windows: Wine's menus."""
    found = []
    for w in d.screen().root.query_tree().children:
        try:
            a = w.get_attributes()
        except Exception:
            continue
        if a.override_redirect and a.map_state == X.IsViewable:
            found.append(w)
    return found


def choose(tray, icon, item):
    """Opens the icon's menu with a right click and chooses its `item`-th entry (0: Start or Stop,
    1: Show, 2: Quit)."""
    d = display.Display()
    try:
        before = {w.id for w in viewable_popups(d)}
        click(icon, 3)
        menu = h.wait_for(lambda: [w for w in viewable_popups(d) if w.id not in before], 30, "the icon's menu")[0]
        g = menu.get_geometry()
        y = g.height * (2 * item + 1) // 6
        subprocess.run(["xdotool", "mousemove", "--window", str(menu.id), str(g.width // 2), str(y), "click", "1"],
                       check=True)
        h.wait_for(lambda: menu.id not in {w.id for w in viewable_popups(d)}, 30, "the menu to close")
    finally:
        d.close()


def read_text(wid, work, name):
    """The window's text by OCR: without its frame, at four times its size and with a margin, as
    small text on the edge is not read at all."""
    shot = h.screenshot(wid, os.path.join(work, name + ".png"))
    big = os.path.join(work, name + "-big.png")
    subprocess.run(["convert", shot, "-shave", "2x2", "-resize", "400%", "-bordercolor", "white", "-border", "20", big],
                   check=True)
    return subprocess.run(["tesseract", big, "-"], capture_output=True, text=True).stdout


def tooltip(icon, work):
    """The icon's tooltip, shown by resting the pointer on the icon."""
    d = display.Display()
    try:
        before = {w.id for w in viewable_popups(d)}
        subprocess.run(["xdotool", "mousemove", "--window", str(icon), "10", "10"], check=True)
        subprocess.run(["xdotool", "mousemove", "--window", str(icon), "16", "16"], check=True)
        tip = h.wait_for(lambda: [w for w in viewable_popups(d) if w.id not in before], 30, "the tooltip")[0]
        text = read_text(tip.id, work, "tooltip")
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)
        return text
    finally:
        d.close()


def minimise(wid):
    """What a window manager does when the user minimises a window: WM_STATE goes from normal to
    iconic (Wine acts on the change). Without a window manager nothing else unmaps the window."""
    d = display.Display()
    w = d.create_resource_object("window", wid)
    state = d.intern_atom("WM_STATE")
    w.change_property(state, state, 32, [NORMAL_STATE, 0])
    d.sync()
    h.wait_for(lambda: w.get_full_property(state, X.AnyPropertyType), 10, "WM_STATE set")
    w.change_property(state, state, 32, [ICONIC_STATE, 0])
    d.sync()
    d.close()


def viewable(wid):
    d = display.Display()
    try:
        return d.create_resource_object("window", wid).get_attributes().map_state == X.IsViewable
    finally:
        d.close()


def main():
    with h.StartedProgram(program, port, True, "tray") as run:
        tray = run.closing(Tray())
        game = run.closing(h.GameTraffic())
        game.on.set()
        run.proc = subprocess.Popen(["wine", program], env=run.env, stdout=run.out, stderr=run.out,
                                    stdin=subprocess.DEVNULL)
        wid = h.wait_for(h.main_window, 180, "the 600 x 400 main screen")
        icon = h.wait_for(tray.poll, 60, "the icon docked in the tray")[0]

        # The menu's first entry is the button's action: Start, Stop, and Start again.
        choose(tray, icon, 0)
        h.wait_status(wid, run.work, "green")
        assert "Connected" in tooltip(icon, run.work), "the tooltip"
        choose(tray, icon, 0)
        h.wait_for(lambda: not any(h.pixels(wid, run.work, "stopped")[c] > 50 for c in ("green", "red")), 30,
                   "the status 'Not started'")
        assert "Not started" in tooltip(icon, run.work), "the tooltip once stopped"
        choose(tray, icon, 0)
        h.wait_status(wid, run.work, "green")

        # Behind another window, the turn to red shows a balloon by the icon.
        d = run.closing(display.Display())
        own = d.screen().root.create_window(700, 10, 200, 100, 0, d.screen().root_depth)
        own.map()
        d.set_input_focus(own, X.RevertToParent, X.CurrentTime)
        d.sync()
        before = {w.id for w in viewable_popups(d)}
        game.on.clear()
        balloon = h.wait_for(lambda: [w for w in viewable_popups(d) if w.id not in before], 30, "a balloon")[0]
        text = read_text(balloon.id, run.work, "balloon")
        assert "Connection to 127.0.0.1:27015 lost" in text, text

        # Minimised, the window is hidden to the icon; a left click on the icon shows it again.
        minimise(wid)
        h.wait_for(lambda: not viewable(wid), 30, "the window hidden")
        click(icon, 1)
        h.wait_for(lambda: viewable(wid), 30, "the window shown again")

        choose(tray, icon, 2)
        h.wait_for(lambda: run.proc.poll() is not None, 60, "the program to end")
        assert run.proc.wait() == 0, "exit status %d" % run.proc.returncode
        # (Wine takes a window's icons away when the window goes, so a ghost icon cannot be made
        # here; this only shows that the icon goes.)
        h.wait_for(lambda: icon not in tray.poll(), 30, "the icon gone")
    print("tray ok")


main()
