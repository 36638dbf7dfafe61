#!/usr/bin/python3
"""The program updates itself on loopback: build 16, copied into a scratch folder, finds build
17 in the manifest, downloads and verifies it, swaps it in, and runs it with its own arguments
while it waits. Build 17 finds its own version and opens its window; when the user closes it
(exit 0), build 16 goes on to its driver step and its main screen, and 17 stays. A build 17
that cannot start (one that exits 3 at once, one that hangs or closes its report channel before
a first frame, one that exits while a child of its own holds the channel, a file that is no
program at all, one that fails before its main screen) gives way: build
16 is moved back, logs why and exits 1; its next start stays on 16 and reaches its main screen,
and a manifest naming 18 still updates. The same when build 16 is no longer there to see it
(killed) while 17 hangs after its first frame or goes on to fail: 17's next start then puts 16
back. A build 17 taken back leaves no process of its own
running. A build 17 that reports healthy and then ends with status 1 stays in place. A manifest that names version 17 but serves build 16 itself is
downloaded once and neither swapped in nor run. Two copies of build 16 started at once from
one path: one updates, the other reaches its main screen, and the path holds build 17.

e2e_update.py <build 16> <build 17> <probe> <manifest port> [wine]

The probe stands in for broken builds: with the arguments "exit N" it exits with N at once, with
"report N" it reports started and healthy first, with "hang S" or "silent S" it never reports,
with "orphan PROBE" it exits 1 and leaves a child of its own; build 16 passes its own arguments
on to it.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402

build16, build17, probe, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
wine = sys.argv[5:] == ["wine"]
name = "zorv-desktop.exe" if wine else "zorv-desktop"
new_bytes = open(build17, "rb").read()
download_path = "/files/zorv-17-%s" % ("windows" if wine else "linux")
download_url = "http://127.0.0.1:%d%s" % (port, download_path)


def manifest_for(data, version=17):
    return json.dumps({
        "version": version,
        "download": {
            # Only this platform's entry is usable: the other one points nowhere.
            "windows" if wine else "linux": {"url": download_url, "checksum": hashlib.sha256(data).hexdigest().upper()},
            "linux" if wine else "windows": {"url": "http://127.0.0.1:9/wrong", "checksum": "00"},
        },
    }).encode()


manifest = manifest_for(new_bytes)


def serve(manifests, download=new_bytes, later=None):
    """Answers the manifest requests in turn with `manifests` (the last one repeats), and the
    download; `later` (a threading.Event), when given, holds every manifest answer but the first."""
    return h.ManifestServer(port, list(manifests), files={download_path: download}, later=later)


def processes_in(folder):
    return h.processes_from(folder, name)


def restarted(proc, folder, others=()):
    return [p for p in processes_in(folder) if p != proc.pid and p not in others]


windows_of = h.windows_of


def kill_all(procs, folder):
    h.kill_processes_from(procs, folder, name)


def hidden_under_wine(path):
    """Wine keeps DOS attributes in an extended attribute of the Unix file."""
    try:
        return int(os.getxattr(path, "user.DOSATTRIB").split(b"\0")[0], 16) & 2 != 0
    except OSError:
        out = subprocess.run(["wine", "cmd", "/c", "attrib", "Z:" + path.replace("/", "\\")],
                             capture_output=True, text=True).stdout
        return "H" in out.split("Z:")[0]


def start(folder, log_dir, args, copy=True, variables=None):
    target = os.path.join(folder, name)
    if copy:
        shutil.copy(build16, target)
    env = dict(os.environ, **(variables or {}))
    if not wine:
        env["TMPDIR"] = log_dir
    cmd = (["wine"] if wine else []) + [target] + args
    proc = subprocess.Popen(cmd, env=env, cwd=folder, stdin=subprocess.DEVNULL)
    return target, proc


def log_dir_for(scratch):
    return h.wine_temp_dir() if wine else scratch


def successful_update(scratch):
    log_path = os.path.join(log_dir_for(scratch), "Velmorandix", "logs.txt")
    before = len(h.read_log(log_path))
    args = ["--player", "with space", 'a "quoted" word', "back\\slash\\"]
    server = serve([manifest, json.dumps({"version": 17}).encode()])
    target, proc = start(scratch, log_dir_for(scratch), args)
    try:
        first = h.wait_for(lambda: windows_of([proc.pid]), 120, "build 16's window")[0]
        # Build 16 keeps its window open while it waits for 17.
        second = h.wait_for(lambda: windows_of(restarted(proc, scratch)), 180, "the window of the restarted build")[0]
        assert open(target, "rb").read() == new_bytes, "the file at the path is build 17"
        if not wine:
            kids = restarted(proc, scratch)
            assert len(kids) == 1, kids
            with open("/proc/%d/cmdline" % kids[0], "rb") as f:
                argv = f.read().split(b"\0")[:-1]
            assert [a.decode() for a in argv] == [target] + args, argv
        # Build 17 reaches its main screen, so its update phase found nothing to do.
        h.wait_for(lambda: h.window_geometry(second)[0] >= 590, 120, "build 17's main screen")
        assert proc.poll() is None, "build 16 waits while 17 runs"
        assert h.window_geometry(first)[0] < 590, "build 16 stays on its Updater screen meanwhile"
        h.close_until(second, lambda: not h.window_exists(second))
        # Build 16 goes on: driver step, then its own main screen.
        h.wait_for(lambda: h.window_geometry(first)[0] >= 590, 120, "build 16's main screen")
        code = h.close_and_wait(proc, first)
    finally:
        kill_all(proc, scratch)
        server.close()
    assert code == 0, "build 16 exited with %d" % code
    # 17 reported from its main screen, so its end did not take it back.
    assert open(target, "rb").read() == new_bytes, "build 17 stays at the path"
    assert server.requests.count("/zorv-desktop/version.json") == 2, server.requests
    old = os.path.join(scratch, "." + name + ".old")
    if wine:
        assert os.path.exists(old) and hidden_under_wine(old), "a hidden old file is left"
        assert open(old, "rb").read() == open(build16, "rb").read()
    else:
        assert not os.path.exists(old), "the old file was deleted"
    assert not os.path.exists(os.path.join(scratch, "." + name + ".new"))

    messages = h.log_messages(h.read_log(log_path)[before:])
    mine = "Update available. Downloading from " + download_url
    assert mine in messages, messages
    at = messages.index(mine)
    assert "Update downloaded. Restarting" in messages[at:], messages
    if not wine:
        # This log file is ours alone: the whole sequence of both processes (less the line
        # each window writes about its renderer, whose place depends on thread timing).
        expected = ["Checking for updates", mine, "Update downloaded. Restarting",
                    "Checking for updates", "No updates available", "Checking if WinPcap is installed",
                    "Checking if WinPcap is installed"]
        sequence = [m for m in messages if not m.startswith("Window renderer: ")]
        assert sequence[:len(expected)] == expected, messages


def run_to_end(scratch, server, args, later=None, timeout=240, variables=None):
    """Build 16 with `args` (and environment `variables`), left to end by itself; its exit status
    and log messages. `later` is set once the new build's window shows."""
    log_path = os.path.join(log_dir_for(scratch), "Velmorandix", "logs.txt")
    before = len(h.read_log(log_path))
    target, proc = start(scratch, log_dir_for(scratch), args, variables=variables)
    try:
        if later is not None:
            h.wait_for(lambda: windows_of(restarted(proc, scratch)), 180, "the window of the new build")
            later.set()
        code = h.wait_exit(proc, timeout)
    finally:
        kill_all(proc, scratch)
        server.close()
    return code, h.log_messages(h.read_log(log_path)[before:])


def stays_then_updates_to_18(scratch):
    """After a build 17 that did not start: 16 stays on 16 while the manifest names 17, and
    updates when it names 18 (served by the good build, which then finds its own version)."""
    target = os.path.join(scratch, name)
    log_path = os.path.join(log_dir_for(scratch), "Velmorandix", "logs.txt")
    before = len(h.read_log(log_path))
    server = serve([manifest])
    proc = start(scratch, log_dir_for(scratch), [])[1]
    try:
        wid = h.wait_for(lambda: windows_of([proc.pid]), 120, "build 16's window")[0]
        h.wait_for(lambda: main_screen(wid), 120, "build 16's main screen")
        code = h.close_and_wait(proc, wid)
    finally:
        kill_all(proc, scratch)
        server.close()
    assert code == 0, "build 16 exited with %d" % code
    assert server.checks() == 1 and len(server.requests) == 1, server.requests
    messages = h.log_messages(h.read_log(log_path)[before:])
    assert "Version 17 failed to start on this machine; staying on version 16" in messages, messages

    server = serve([manifest_for(new_bytes, 18), json.dumps({"version": 17}).encode()])
    proc = start(scratch, log_dir_for(scratch), [])[1]
    try:
        first = h.wait_for(lambda: windows_of([proc.pid]), 120, "build 16's window")[0]
        second = h.wait_for(lambda: windows_of(restarted(proc, scratch)), 180, "the window of the new build")[0]
        h.wait_for(lambda: main_screen(second), 120, "the new build's main screen")
        assert open(target, "rb").read() == new_bytes, "the path holds the new build"
        h.close_until(second, lambda: not h.window_exists(second))
        h.wait_for(lambda: main_screen(first), 120, "build 16's main screen")
        code = h.close_and_wait(proc, first)
    finally:
        kill_all(proc, scratch)
        server.close()
    assert code == 0, "build 16 exited with %d" % code
    assert open(target, "rb").read() == new_bytes


def native_path(path):
    return "Z:" + path.replace("/", "\\") if wine else path


def processes_naming(marker):
    """Processes with `marker` among their arguments (under Wine, their Windows command line)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def broken_releases(scratch):
    """A build 17 that exits 3 at once, one that is no program at all, and the real build 17
    failing in its update phase (its manifest check gets an error page), before its main screen.
    Two of them start a process of their own first, which goes with them."""
    probe_bytes = open(probe, "rb").read()
    error_page = b"<html><body>Service Unavailable</body></html>"
    for what, data, args, why, then, family in (
            ("exits 3 at once", probe_bytes, ["exit", "3"], "exit status 3", [], False),
            # Held to the bound for a first frame, on the real clock.
            ("hangs before drawing", probe_bytes, ["hang", "120"], "no report within 60 s", [], True),
            ("closes its channel and runs on", probe_bytes, ["silent", "120"],
             "no report within 60 s" if wine else "it closed its report channel without a word", [], False),
            ("exits 1 while its child keeps the channel", probe_bytes, ["orphan", native_path(probe)],
             "exit status 1", [], True),
            ("is no program", b"This is not a program.\n", [], None, [], False),
            ("fails its update phase", new_bytes, [], "exit status 1", [error_page], False)):
        folder = os.path.join(scratch, what.replace(" ", "-"))
        os.makedirs(folder)
        target = os.path.join(folder, name)
        # The real build fails only once its window shows: a first frame of its Updater screen
        # is no report of health.
        later = threading.Event() if then else None
        server = serve([manifest_for(data)] + then, download=data, later=later)
        # The probe's own process holds a lock named after this path until it is ended.
        lock = native_path(os.path.join(folder, "family"))
        variables = {"ZORV_PROBE_LOCK": lock, "ZORV_PROBE_HOLDER": native_path(probe)} if family else None
        code, messages = run_to_end(folder, server, args, later, variables=variables)
        if family:
            assert os.path.exists(os.path.join(folder, "family.held")), what + ": the probe's own process never ran"
            h.wait_for(lambda: not processes_naming(lock), 30, what + ": the end of the new build's own process")
        assert code == 1, "%s: build 16 exited with %d" % (what, code)
        assert open(target, "rb").read() == open(build16, "rb").read(), what + ": build 16 is back at the path"
        line = [m for m in messages if m.startswith("Version 17 did not start (")]
        assert line and line[0].endswith("); back to version 16"), (what, messages)
        if why:
            assert line[0] == "Version 17 did not start (%s); back to version 16" % why, line
        remembered = os.path.join(folder, "." + name + ".failed")
        assert open(remembered).read() == "17\n", what
        if wine:
            assert not hidden_under_wine(target), what + ": the build moved back is not hidden"
            assert hidden_under_wine(remembered), what
        assert not os.path.exists(os.path.join(folder, "." + name + ".old")), what
        stays_then_updates_to_18(folder)
        print("broken release that", what, "ok")


def probation(scratch):
    """Build 17 swapped in and started, and then build 16 no longer there to take it back (ended
    by force): 17 hangs after its first frame (its manifest is held) and still runs, or goes on
    to fail its update phase. 17's next start puts 16 back, and 16 then stays. (That a closed
    16 leaves a started 17 running, on probation, restart_test shows without a race between
    the close and 17's word.)"""
    error_page = b"<html><body>Service Unavailable</body></html>"
    for what, fails in (("hangs after its first frame", False), ("fails its update phase", True)):
        folder = os.path.join(scratch, what.replace(" ", "-"))
        os.makedirs(folder)
        target = os.path.join(folder, name)
        log_path = os.path.join(log_dir_for(folder), "Velmorandix", "logs.txt")
        later = threading.Event()
        server = serve([manifest, error_page], later=later)
        proc = start(folder, log_dir_for(folder), [])[1]
        procs = [proc]
        try:
            h.wait_for(lambda: windows_of(restarted(proc, folder)), 180, "the window of build 17")
            # 17's update phase has begun: it has counted its start, and its manifest is held.
            h.wait_for(lambda: server.checks() >= 2, 120, "build 17's manifest request")
            proc.kill()
            proc.wait()
            if fails:
                later.set()
                # 17 gets the error page and stops, its message answered as a player does.
                def ended():
                    for wid in h.find_windows(h.STOP_TITLE):
                        h.close_window(wid)
                    return not restarted(proc, folder)
                h.wait_for(ended, 120, "build 17 to stop", interval=0.2)
            assert open(target, "rb").read() == new_bytes, what + ": build 17 stayed at the path"
            before = len(h.read_log(log_path))
            again = start(folder, log_dir_for(folder), [], copy=False)[1]
            procs.append(again)
            code = h.wait_exit(again, 120)
        finally:
            kill_all(procs, folder)
            server.close()
        assert code == 1, "%s: build 17's next start exited with %d" % (what, code)
        messages = h.log_messages(h.read_log(log_path)[before:])
        assert "Version 17 did not start last time; back to version 16" in messages, (what, messages)
        assert "Checking for updates" not in messages, "it went back before its manifest check"
        assert open(target, "rb").read() == open(build16, "rb").read(), what + ": build 16 is back at the path"
        assert open(os.path.join(folder, "." + name + ".failed")).read() == "17\n", what
        assert not os.path.exists(os.path.join(folder, "." + name + ".probation")), what
        old = os.path.join(folder, "." + name + ".old")
        if wine:
            # A running executable can only be renamed away: build 17 waits there to be deleted.
            assert not hidden_under_wine(target) and hidden_under_wine(old), what
            assert open(old, "rb").read() == new_bytes, what
        else:
            assert not os.path.exists(old), what
        stays_then_updates_to_18(folder)
        print("probation: build 17 that", what, "ok")


def healthy_then_failing(scratch):
    """A build 17 that reports healthy and then ends with status 1 stays in place."""
    probe_bytes = open(probe, "rb").read()
    target = os.path.join(scratch, name)
    code, messages = run_to_end(scratch, serve([manifest_for(probe_bytes)], download=probe_bytes), ["report", "1"])
    assert code == 1, "build 16 exited with %d" % code
    assert "exit status 1" in messages, messages
    assert not any(m.startswith("Version 17 did not start") for m in messages), messages
    assert open(target, "rb").read() == probe_bytes, "build 17 stays at the path"
    assert not os.path.exists(os.path.join(scratch, "." + name + ".failed"))


def main_screen(wid):
    return h.window_geometry(wid)[0] >= 590


def same_build(scratch):
    """Version 17 in the manifest, build 16 behind its download: no swap, no restart."""
    log_path = os.path.join(log_dir_for(scratch), "Velmorandix", "logs.txt")
    before = len(h.read_log(log_path))
    old_bytes = open(build16, "rb").read()
    same = json.loads(manifest)
    same["download"]["windows" if wine else "linux"]["checksum"] = hashlib.sha256(old_bytes).hexdigest()
    server = serve([json.dumps(same).encode()], download=old_bytes)
    target, proc = start(scratch, log_dir_for(scratch), [])
    try:
        wid = h.wait_for(lambda: windows_of([proc.pid]), 120, "build 16's window")[0]
        h.wait_for(lambda: main_screen(wid), 120, "build 16's main screen")
        assert restarted(proc, scratch) == [], "no build was restarted"
        code = h.close_and_wait(proc, wid)
    finally:
        kill_all(proc, scratch)
        server.close()
    assert code == 0, "build 16 exited with %d" % code
    assert server.requests.count("/zorv-desktop/version.json") == 1, server.requests
    assert server.requests.count(download_path) == 1, server.requests
    assert open(target, "rb").read() == old_bytes
    assert sorted(n for n in os.listdir(scratch) if n.startswith("." + name + ".")) in ([], ["." + name + ".lock"])
    messages = h.log_messages(h.read_log(log_path)[before:])
    line = "Update to version 17 is the build already running; not restarting"
    assert line in messages and "Update downloaded. Restarting" not in messages, messages


def print_state(procs, folder, log_path, before):
    """What a round that did not settle was left with."""
    pids = [p.pid for p in procs] + restarted(procs[0], folder, [p.pid for p in procs])
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                state = next(line.split(":", 1)[1].strip() for line in f if line.startswith("State:"))
        except (OSError, StopIteration):
            state = "gone"
        shown = [(w, h.window_geometry(w)) for w in windows_of([pid])]
        print("process %d: %s, windows %s" % (pid, state, shown))
    print("exit statuses:", [p.poll() for p in procs])
    print("files:", sorted(os.listdir(folder)))
    print("log:", "\n".join(h.log_messages(h.read_log(log_path)[before:])))


def two_at_once(scratch, rounds):
    """Two copies started at once from one path, `rounds` times in fresh folders."""
    server = serve([manifest])
    try:
        for round in range(rounds):
            folder = os.path.join(scratch, "round%d" % round)
            os.makedirs(folder)
            shutil.copy(build16, os.path.join(folder, name))
            log_path = os.path.join(log_dir_for(scratch), "Velmorandix", "logs.txt")
            before = len(h.read_log(log_path))
            # Both have checked for updates before either can swap: a start slower than the whole
            # update (Wine, a loaded machine) would otherwise run build 17 from the start.
            server.hold_files(2)
            procs = [start(folder, log_dir_for(scratch), [], copy=False)[1] for _ in range(2)]
            try:
                started = [p.pid for p in procs]
                # The child of the instance that updated, and the instance that did not, each
                # reach their main screen; the updating instance waits on its Updater screen.
                def settled():
                    kids = restarted(procs[0], folder, started)
                    on_main = [w for w in windows_of(started + kids) if main_screen(w)]
                    return (kids, on_main) if len(kids) == 1 and len(on_main) == 2 else None
                try:
                    kids, on_main = h.wait_for(settled, 180, "one restarted build and two main screens")
                except AssertionError:
                    print_state(procs, folder, log_path, before)
                    raise
                assert all(p.poll() is None for p in procs), [p.poll() for p in procs]
                assert len(windows_of(kids)) == 1 and windows_of(kids)[0] in on_main
                assert open(os.path.join(folder, name), "rb").read() == new_bytes, "the path holds build 17"
                assert len(restarted(procs[0], folder, started)) == 1, "only one instance restarted"
                # The other one found the lock taken, or took it after the swap and found the
                # new build at the path.
                messages = h.log_messages(h.read_log(log_path)[before:])
                assert messages.count("Update downloaded. Restarting") == 1, messages
                assert messages.count("Another instance is installing the update; going on without it") + \
                    messages.count("Update to version 17 is the build already running; not restarting") == 1, messages
            finally:
                kill_all(procs, folder)
            print("two at once, round", round + 1, "ok")
    finally:
        server.close()


def two_at_once_rounds(scratch):
    two_at_once(scratch, 10)


base = os.path.join(os.path.dirname(os.path.abspath(build16)), "update-e2e")
os.makedirs(base, exist_ok=True)
display = h.own_display()
try:
    for scenario in (successful_update, broken_releases, probation, healthy_then_failing, same_build,
                     two_at_once_rounds):
        with tempfile.TemporaryDirectory(dir=base) as scratch:
            scenario(scratch)
            print(scenario.__name__, "ok")
finally:
    display.close()
