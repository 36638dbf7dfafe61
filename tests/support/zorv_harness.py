"""Helpers for tests that run the real program: a manifest server on loopback, the program's
log file, and its window under X (found by title, closed the way a user closes it)."""
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from PIL import Image
from Xlib import X, display, protocol


MANIFEST_PATH = "/zorv-desktop/version.json"


class ManifestServer:
    """Serves a manifest (or any body) at /zorv-desktop/version.json on 127.0.0.1:port, and
    `files` at their paths, each answer `delay` seconds late and, given a `gate`
    (threading.Event), not before it is set; `requests` lists the paths asked for.

    `body` may be a list: the manifest requests get its entries in turn, the last one again and
    again. Given `later` (a threading.Event), every manifest answer but the first waits for it."""

    def __init__(self, port, body, status=200, files=None, delay=0, gate=None, later=None):
        bodies = body if isinstance(body, list) else [body]
        self.bodies = [b if isinstance(b, bytes) else json.dumps(b).encode() for b in bodies]
        self.status = status
        self.files = files or {}
        self.requests = []
        self.arrived = threading.Condition()
        self.files_after = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with outer.arrived:
                    outer.requests.append(self.path)
                    outer.arrived.notify_all()
                time.sleep(delay)
                if gate is not None:
                    gate.wait(300)
                if self.path in outer.files:
                    with outer.arrived:
                        outer.arrived.wait_for(lambda: outer.checks() >= outer.files_after, 120)
                    data, code = outer.files[self.path], 200
                elif self.path == MANIFEST_PATH:
                    if later is not None and outer.checks() > 1:
                        later.wait(120)
                    with outer.arrived:
                        data, code = outer.bodies.pop(0) if len(outer.bodies) > 1 else outer.bodies[0], outer.status
                else:
                    data, code = b"not found", 404
                self.send_response(code)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def checks(self):
        """How many manifest requests have come."""
        return self.requests.count(MANIFEST_PATH)

    def hold_files(self, checks):
        """The files are answered only once `checks` more manifest requests have come."""
        with self.arrived:
            self.files_after = self.checks() + checks

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def wine_temp_dir():
    """The Unix path of the Wine prefix user's temporary directory."""
    out = subprocess.run(["wine", "cmd", "/c", "echo %TEMP%"], capture_output=True, text=True, check=True)
    win = out.stdout.strip().splitlines()[-1].strip()
    unix = subprocess.run(["winepath", "-u", win], capture_output=True, text=True, check=True)
    return unix.stdout.strip()


def end_wine_prefix(env):
    """Ends the wine server of env's WINEPREFIX and removes the folder that Wine 8 keeps for it
    in the temporary directory (wine-XXXXXX, named in the prefix's file "wineserver")."""
    try:
        with open(os.path.join(env["WINEPREFIX"], "wineserver")) as f:
            name = f.read().strip()
    except OSError:
        name = ""
    subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
    subprocess.run(["wineserver", "-w"], env=env, capture_output=True, timeout=120)
    if name.startswith("wine-") and "/" not in name:
        for temp in {env.get("TMPDIR") or "/tmp", "/tmp"}:
            shutil.rmtree(os.path.join(temp, name), ignore_errors=True)


def quiet_handler_env(work):
    """The environment for a program run in `work` (its TMPDIR) whose URI handler (xdg-open)
    does nothing, so that no browser or game client starts during a benchmark."""
    bindir = os.path.join(work, "bin")
    os.makedirs(bindir, exist_ok=True)
    with open(os.path.join(bindir, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
    return dict(os.environ, TMPDIR=work, PATH=bindir + ":" + os.environ["PATH"])


def quiet_handler(work, wine):
    """The environment for a program run whose "steam" URI handler records nothing and does
    nothing: natively quiet_handler_env's, under Wine a handler registered in the prefix
    (remove it with end_quiet_handler)."""
    if not wine:
        return quiet_handler_env(work)
    for args in (["/ve", "/d", "URL:steam"], ["/v", "URL Protocol", "/d", ""]):
        subprocess.run(["wine", "reg", "add", r"HKCR\steam"] + args + ["/f"], check=True, capture_output=True)
    subprocess.run(["wine", "reg", "add", r"HKCR\steam\shell\open\command", "/ve", "/d",
                    "C:\\windows\\system32\\cmd.exe /c rem %1", "/f"], check=True, capture_output=True)
    return dict(os.environ)


def recording_handler(work, record, wine):
    """The environment for a program run in `work` whose "steam" URI handler, a stand-in for the
    game client, appends each URI it is given to the file `record` (natively an xdg-open on PATH,
    under Wine a handler registered in the prefix: remove it with end_quiet_handler)."""
    if not wine:
        bindir = os.path.join(work, "bin")
        os.makedirs(bindir, exist_ok=True)
        script = os.path.join(bindir, "xdg-open")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % record)
        os.chmod(script, 0o755)
        return dict(os.environ, PATH=bindir + ":" + os.environ["PATH"], TMPDIR=work)
    win_record = subprocess.run(["winepath", "-w", record], capture_output=True, text=True, check=True).stdout.strip()
    for args in (["/ve", "/d", "URL:steam"], ["/v", "URL Protocol", "/d", ""]):
        subprocess.run(["wine", "reg", "add", r"HKCR\steam"] + args + ["/f"], check=True, capture_output=True)
    command = 'C:\\windows\\system32\\cmd.exe /c echo %%1>>"%s"' % win_record
    subprocess.run(["wine", "reg", "add", r"HKCR\steam\shell\open\command", "/ve", "/d", command, "/f"],
                   check=True, capture_output=True)
    return dict(os.environ)


def handler_calls(record):
    """The URIs that a recording_handler was given so far."""
    try:
        with open(record) as f:
            return [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def end_quiet_handler(wine):
    if wine:
        subprocess.run(["wine", "reg", "delete", r"HKCR\steam", "/f"], capture_output=True)


def wait_for(predicate, timeout, what, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


def processes_from(folder, name):
    """Processes started from the executable `name` in `folder` (a fresh scratch folder, so
    ours only; under Wine a restarted process is no Unix child of its parent). The whole path
    counts: folder names such as round0..round9 recur in other runs on the same machine."""
    exe = os.path.join(folder, name)
    paths = {exe.encode(), ("z:" + exe.replace("/", "\\")).lower().encode()}
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and (argv[0] in paths or argv[0].lower() in paths):
            found.append(int(entry))
    return found


def kill_processes_from(procs, folder, name):
    """Ends `procs` (one or a list) and every process started from `name` in `folder`
    (restarted ones too)."""
    procs = procs if isinstance(procs, list) else [procs]
    for pid in processes_from(folder, name):
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


def windows_of(pids):
    """Our windows only: other tests may show windows of the same title on this display."""
    found = []
    for pid in pids:
        out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name",
                              "^ZORV Desktop$"], capture_output=True, text=True)
        found += [int(w) for w in out.stdout.split()]
    return found


def find_windows(title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"],
                         capture_output=True, text=True)
    return [int(w) for w in out.stdout.split()]


def wait_window(title, timeout=60):
    return wait_for(lambda: find_windows(title), timeout, "a window titled " + title)[0]


def window_geometry(wid):
    """(width, height) of the window's client area."""
    d = display.Display()
    g = d.create_resource_object("window", wid).get_geometry()
    d.close()
    return g.width, g.height


def close_window(wid):
    """Sends WM_DELETE_WINDOW, as a window manager does when the user clicks the close box."""
    d = display.Display()
    w = d.create_resource_object("window", wid)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(event, event_mask=0)
    # A round trip before hanging up: an X server that sees the connection closed before it
    # has read the request drops the connection and the request with it.
    d.sync()
    d.close()


def window_exists(wid):
    d = display.Display()
    try:
        d.create_resource_object("window", wid).get_geometry()
        return True
    except Exception:
        return False
    finally:
        d.close()


def close_until(wid, done, timeout=60):
    """Closes the window once, as a user clicks its close box, and waits until done() holds."""
    close_window(wid)
    wait_for(done, timeout, "the window to close", interval=0.05)


STOP_TITLE = "ZORV Desktop stopped"


def wait_exit(proc, timeout):
    """Waits until the program ends by itself, pressing OK, as a player does, on every message on
    this display that says why a program stopped; returns the exit status."""
    def ended():
        for wid in find_windows(STOP_TITLE):
            close_window(wid)
        return proc.poll() is not None
    wait_for(ended, timeout, "the program to end", interval=0.2)
    return proc.wait()


def close_and_wait(proc, wid, timeout=60):
    """Closes the program's window and returns the program's exit status."""
    close_until(wid, lambda: proc.poll() is not None, timeout)
    return proc.wait()


def screenshot(wid, path):
    subprocess.run(["import", "-window", str(wid), path], check=True, capture_output=True)
    return path


def pixels(wid, work, name):
    """The window's pixels by colour: {"red": n, "green": n, "blue": [(x, y), ...]}; the
    screenshot is kept in `work` as `name`.png."""
    img = Image.open(screenshot(wid, os.path.join(work, name + ".png"))).convert("RGB")
    found = {"red": 0, "green": 0, "blue": [], "width": img.width}
    for i, (r, g, b) in enumerate(img.getdata()):
        if r > g + 100 and r > b + 100:
            found["red"] += 1
        elif g > r + 100 and g > b + 100:
            found["green"] += 1
        elif b > r + 80 and b > g + 60:
            found["blue"].append((i % img.width, i // img.width))
    return found


def start_button(wid, work):
    """The middle of the blue Start button, once the main screen shows it. The button spans the
    window's width: the main screen's first frame may still be drawn at the updater's size, with
    the button where it will not be a moment later."""
    found = pixels(wid, work, "main")
    blue = found["blue"]
    if len(blue) < 1000:
        return None
    xs, ys = [p[0] for p in blue], [p[1] for p in blue]
    if max(xs) - min(xs) < found["width"] * 0.8:
        return None
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


def click(wid, x, y):
    subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(x), str(y), "click", "1"], check=True)


def wait_status(wid, work, colour, timeout=60):
    wait_for(lambda: pixels(wid, work, colour)[colour] > 50, timeout, "the %s status" % colour)


def main_window():
    """The program window once it shows the main screen."""
    for wid in find_windows("ZORV Desktop"):
        try:
            if window_geometry(wid) == (600, 400):
                return wid
        except Exception:  # a window that has just gone
            pass
    return None


def read_log(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def log_messages(text):
    """Message parts of log lines ("YYYY/MM/DD hh:mm:ss file:line: message")."""
    out = []
    for line in text.splitlines():
        parts = line.split(": ", 1)
        out.append(parts[1] if len(parts) == 2 else line)
    return out


class StartedProgram:
    """The program on a display of its own, with a "steam" handler that does nothing and a
    manifest server that offers no update, up to its main screen and a click on Start. A context
    manager: on an error it prints the program's output and the end of its log and keeps the
    screenshots in `work`; it always ends the program, then everything given to `closing`, the
    handler and the display."""

    def __init__(self, program, port, wine, name, record=False):
        """With `record`, the handler notes each URI in `self.record` (see handler_calls)."""
        self.xvfb = own_display()
        self.work = tempfile.mkdtemp(prefix="zorv-%s-" % name)
        self.wine = wine
        self.program = program
        self.record = os.path.join(self.work, "handler.txt")
        self.env = recording_handler(self.work, self.record, wine) if record else quiet_handler(self.work, wine)
        self.log_path = os.path.join(wine_temp_dir() if wine else self.work, "Velmorandix", "logs.txt")
        self.log_start = len(read_log(self.log_path))
        self.manifest = ManifestServer(port, {"version": 16})
        self.closers = [self.manifest.close]
        self.out = open(os.path.join(self.work, "program.out"), "w")
        self.proc = None

    def closing(self, thing):
        self.closers.append(thing.close)
        return thing

    def messages(self):
        return log_messages(read_log(self.log_path)[self.log_start:])

    def start(self):
        """Starts the program, clicks Start on its main screen and returns the window."""
        self.proc = subprocess.Popen((["wine"] if self.wine else []) + [self.program], env=self.env, stdout=self.out,
                                     stderr=self.out, stdin=subprocess.DEVNULL)
        wid = wait_for(main_window, 180, "the 600 x 400 main screen")
        click(wid, *wait_for(lambda: start_button(wid, self.work), 30, "the Start button"))
        return wid

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is not None:
            self.out.flush()
            with open(os.path.join(self.work, "program.out"), errors="replace") as f:
                sys.stderr.write("program output:\n" + f.read()[-4000:] + "\nlog:\n" +
                                 "\n".join(self.messages()[-30:]) + "\n")
            sys.stderr.write("screenshots kept in %s\n" % self.work)
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        for close in reversed(self.closers):
            close()
        end_quiet_handler(self.wine)
        self.xvfb.close()
        if kind is None:
            shutil.rmtree(self.work, ignore_errors=True)
        return False


class OwnDisplay(subprocess.Popen):
    """An Xvfb server of one test."""

    def close(self):
        # A polite end: the server removes its socket; a killed one leaves it behind in /tmp.
        self.terminate()
        try:
            self.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.kill()
            self.wait()


def own_display():
    """A display of this test's own: another test's window can neither be found nor overlap ours.
    Xvfb is given a number and takes /tmp/.X<n>-lock for it: it refuses a number whose lock a
    live server holds (and takes over that of a killed one), so two tests never share one, also
    from different network namespaces. (Xvfb -displayfd picks a free number by the abstract
    sockets, which each namespace has apart, and takes no lock: a second server of the same
    number took over the socket file.) Numbers from 200 up keep clear of servers that take the
    lowest free one."""
    for number in range(200, 400):
        server = OwnDisplay(["Xvfb", ":%d" % number, "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                             "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        name = ":%d" % number
        deadline = time.monotonic() + 60
        while server.poll() is None and time.monotonic() < deadline:
            # Ours once the lock names our server (another test's may answer on the number until
            # ours gives up), and ready once it answers on the socket file, as our clients connect.
            if display_lock_holder(number) == server.pid:
                try:
                    display.Display(name).close()
                except Exception:
                    pass
                else:
                    os.environ["DISPLAY"] = name
                    return server
            time.sleep(0.05)
        server.kill()
        server.wait()
    raise AssertionError("no display could be started")


def display_lock_holder(number):
    """The process id in /tmp/.X<number>-lock, or None."""
    try:
        with open("/tmp/.X%d-lock" % number) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def a2s_server(what):
    """Tells the loopback A2S server (tests/steam/a2s_server.py, which runs this test) to fall
    "silent", "answer" again or give "players N"; in force once this returns."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(30)
    s.sendto(what.encode(), ("127.0.0.1", int(os.environ["ZORV_A2S_CONTROL_PORT"])))
    assert s.recv(16) == b"ok", what
    s.close()


class GameTraffic:
    """The game server's traffic for tests, benchmarks and the demo: UDP datagrams to
    127.0.0.1:27015, `rate` a second, while `on` (a threading.Event) is set. A datagram is
    anything but a server-status query or answer (those start with four 0xFF bytes)."""

    PACKET = b"\x01game"

    def __init__(self, rate=20):
        self.rate = rate
        self.on = threading.Event()
        self.stop = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        next_at = None
        while not self.stop.is_set():
            if not self.on.wait(0.1):
                next_at = None
                continue
            # Paced from the first datagram of each spell on, so the rate holds on a busy machine.
            next_at = next_at or time.monotonic()
            try:
                self.sock.sendto(self.PACKET, ("127.0.0.1", 27015))
            except OSError:
                pass  # an ICMP "port unreachable" from an earlier datagram
            next_at += 1 / self.rate
            self.stop.wait(max(0, next_at - time.monotonic()))

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


class HeldUpdateServer:
    """A manifest server on 127.0.0.1:port that holds the update phase where `hold` says:
    "manifest" (the manifest is never answered), "download" (the manifest names version 17 at
    /files/zorv-17, whose answer announces 1 MiB and sends nothing of it) or "trickle" (that body
    at 2 bytes/s). `held` (a threading.Event) is set once the request is held. The download's
    checksum matches nothing, so no end of the download could replace a program."""

    DOWNLOAD_PATH = "/files/zorv-17"

    def __init__(self, port, hold):
        self.held = threading.Event()
        self.done = threading.Event()
        outer = self
        download = {"url": "http://127.0.0.1:%d%s" % (port, self.DOWNLOAD_PATH), "checksum": "00" * 32}
        manifest = json.dumps({"version": 17, "download": {"windows": download, "linux": download}}).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                try:
                    if self.path == MANIFEST_PATH and hold == "manifest":
                        outer.held.set()
                        outer.done.wait(600)
                    elif self.path == MANIFEST_PATH:
                        self.send_response(200)
                        self.send_header("Content-Length", str(len(manifest)))
                        self.end_headers()
                        self.wfile.write(manifest)
                    elif self.path == outer.DOWNLOAD_PATH:
                        self.send_response(200)
                        self.send_header("Content-Length", str(1 << 20))
                        self.end_headers()
                        self.wfile.flush()
                        outer.held.set()
                        while hold == "trickle" and not outer.done.wait(0.5):
                            self.wfile.write(b"x")
                            self.wfile.flush()
                        outer.done.wait(600)
                    else:
                        self.send_error(404)
                except OSError:
                    pass
                self.close_connection = True

            def log_message(self, *args):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.done.set()
        self.server.shutdown()
        self.server.server_close()
