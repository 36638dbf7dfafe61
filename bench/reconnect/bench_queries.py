#!/usr/bin/python3
"""What the status queries that time the reconnect requests cost during a silence, on demand
(not a test): the program's process CPU over 60 s of monitoring with no game traffic (the status
red, a request every 31 s or held), with the loopback server answering its queries and with the
server silent (the request held), each for the build with the setting on (a query every 2 s)
and off (none but the one after each request). Run as root in a network namespace of its own,
with an X display, under the loopback server on the game's port:

  tests/steam/a2s_server.py --port 27015 -- bench_queries.py <program on> <program off> <manifest port> [wine]

The CPU is the process CPU clock (every thread, in nanoseconds); under Wine the wine server's
share is not in it.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import zorv_harness as h  # noqa: E402

on_program, off_program, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
wine = sys.argv[4:] == ["wine"]
SPAN = 60


def process_cpu(pid):
    """The process CPU clock of `pid` in seconds (Linux's clock id for another process)."""
    return time.clock_gettime(((~pid) << 3) | 2)


def one(program, silent):
    """CPU % of a core over SPAN s of silence, and how many queries the log shows."""
    h.a2s_server("answer")
    with h.StartedProgram(program, port, wine, "bench-queries") as run:
        wid = run.start()
        h.wait_status(wid, run.work, "red")
        if silent:
            h.a2s_server("silent")
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), "590", "390"], check=True)
        time.sleep(3)
        c0, t0 = process_cpu(run.proc.pid), time.monotonic()
        time.sleep(SPAN)
        cpu = (process_cpu(run.proc.pid) - c0) / (time.monotonic() - t0) * 100
        held = "The server does not answer; the reconnect request waits for it" in run.messages()
        h.close_and_wait(run.proc, wid)
    h.a2s_server("answer")
    return cpu, held


def main():
    rows = []
    for silent in (False, True):
        for name, program in (("on", on_program), ("off", off_program)):
            cpu, held = one(program, silent)
            rows.append((silent, name, cpu, held))
            print("server %s, setting %s: %.3f %% of a core%s" % ("silent" if silent else "answering", name, cpu,
                                                                   ", request held" if held else ""), flush=True)
    for silent in (False, True):
        on = [r[2] for r in rows if r[0] == silent and r[1] == "on"][0]
        off = [r[2] for r in rows if r[0] == silent and r[1] == "off"][0]
        print("server %s: the queries cost %.3f %% of a core (%d queries in %d s)"
              % ("silent" if silent else "answering", on - off, SPAN // 2, SPAN))


main()
