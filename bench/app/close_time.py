#!/usr/bin/python3
"""How long the program takes to end after its window is closed: on the main screen with nothing
running, during a monitor run (live capture on every device, the watchdog) and a status query,
and during the update phase while the server holds a request (the manifest, the download, a
download at 2 bytes/s: a copy of the program in a scratch folder is closed); from the close
request to the process's exit, every thread joined. Root, a display, a network namespace of its
own.

close_time.py <program> <manifest port> [runs] [wine]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import zorv_harness as h  # noqa: E402

program, port = sys.argv[1], int(sys.argv[2])
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
wine = sys.argv[4:] == ["wine"]



def close_time(monitoring):
    with h.StartedProgram(program, port, wine, "close") as p:
        if monitoring:
            wid = p.start()
            h.wait_for(lambda: "Start monitoring packets" in p.messages(), 60, "capture to begin")
            # The status query too: the pointer rests on the status line.
            h.click(wid, 300, 140)
        else:
            p.proc = subprocess.Popen((["wine"] if wine else []) + [program], env=p.env, stdout=p.out, stderr=p.out,
                                      stdin=subprocess.DEVNULL)
            wid = h.wait_for(h.main_window, 180, "the 600 x 400 main screen")
        time.sleep(1)
        began = time.monotonic()
        code = h.close_and_wait(p.proc, wid)
        assert code == 0, code
        return (time.monotonic() - began) * 1000


def close_time_update(hold):
    work = tempfile.mkdtemp(prefix="zorv-close-update-")
    target = os.path.join(work, os.path.basename(program))
    shutil.copy(program, target)
    display = h.own_display()
    server = h.HeldUpdateServer(port, hold)
    env = dict(os.environ) if wine else dict(os.environ, TMPDIR=work)
    proc = subprocess.Popen((["wine"] if wine else []) + [target], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wid = h.wait_for(lambda: h.windows_of([proc.pid]), 180, "the program's window")[0]
        assert server.held.wait(120), "the request never came"
        began = time.monotonic()
        code = h.close_and_wait(proc, wid)
        assert code == 0, code
        return (time.monotonic() - began) * 1000
    finally:
        h.kill_processes_from(proc, work, os.path.basename(program))
        server.close()
        display.close()
        shutil.rmtree(work, ignore_errors=True)


for hold, what in (("manifest", "a manifest the server holds"), ("download", "a download the server holds"),
                   ("trickle", "a download at 2 bytes/s")):
    took = [close_time_update(hold) for _ in range(runs)]
    print("close during %s, %d runs: median %.0f ms, max %.0f ms (%s)" %
          (what, runs, statistics.median(took), max(took), " ".join("%.0f" % t for t in took)))

for monitoring, what in ((False, "on the main screen, stopped"), (True, "during a monitor run and a status query")):
    took = [close_time(monitoring) for _ in range(runs)]
    print("close %s, %d runs: median %.0f ms, max %.0f ms (%s)" %
          (what, runs, statistics.median(took), max(took), " ".join("%.0f" % t for t in took)))
