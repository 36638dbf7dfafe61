#!/usr/bin/python3
"""The whole program's CPU, measured as a process, against tshark -i lo + dumpcap in the same run.
The program (the e2e build, loopback settings) runs with its window on a display of its own, Start
pressed, the pointer away from the window; a loopback sender plays the game server's traffic. Once
the scenario has settled, the program, and tshark -i lo started beside it with the program's capture
filter, are measured over the same span: CPU from their process CPU clocks (every thread, ended ones
too), the program's wake-ups as the context switches of its threads, and where its CPU went by
thread. Root, a display server (Xvfb), a network namespace of its own (the README's benchmark
table says how).

program_cost.py <program> <manifest port> [--seconds S] [--rounds N] [--rate R] [--load]
                [--scenario NAME] [wine]

  --rate R        game datagrams a second to 127.0.0.1:27015 (default 128; 0: silence, the status
                  red and counting down, the program's reconnect requests going to a handler that
                  does nothing)
  --load          a busy loop on every core, at the default priority, through the rounds
  --scenario NAME names the scenario in the output (default "game traffic at R/s"); run the script
                  under another program to add to it, e.g. a server that answers status queries:
                  tests/steam/a2s_server.py --port 27015 -- program_cost.py ... --rate 0 --scenario ...
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import zorv_harness as h  # noqa: E402

FILTER = "udp and port 27015 and (host 127.0.0.1 or host ::1)"  # the program's, for "localhost"


def cpu_ns(pid):
    """The process CPU clock of `pid` (Linux's clock id for another process's CPU time)."""
    return time.clock_gettime_ns(((~pid) << 3) | 2)


def tasks(pid):
    """{tid: (name, CPU ns, context switches)} of the process's live threads."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            base = "/proc/%d/task/%s/" % (pid, tid)
            with open(base + "comm") as f:
                name = f.read().strip()
            with open(base + "schedstat") as f:
                ns = int(f.read().split()[0])
            switches = 0
            with open(base + "status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            out[int(tid)] = (name, ns, switches)
        except OSError:
            pass
    return out


def children(pid):
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                found += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


class Tshark:
    """tshark -i lo with the program's filter; its CPU is its own and its dumpcap child's."""

    def __init__(self):
        self.proc = subprocess.Popen(["tshark", "-i", "lo", "-f", FILTER, "-q"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seen = b""
        while b"Capturing on" not in seen:
            chunk = self.proc.stderr.read1(256)
            if not chunk:
                raise AssertionError("tshark did not start: " + seen.decode(errors="replace"))
            seen += chunk
        self.dumpcap = h.wait_for(lambda: children(self.proc.pid), 30, "dumpcap")

    def cpu_ns(self):
        return cpu_ns(self.proc.pid) + sum(cpu_ns(c) for c in self.dumpcap)

    def close(self):
        self.proc.send_signal(2)
        self.proc.communicate(timeout=60)


def busy_loops():
    """One busy loop per core, each a shell spinning at the default priority."""
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(os.cpu_count())]


def resident_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def round_(args):
    with h.StartedProgram(args.program, args.port, args.wine, "cost") as p:
        wid = p.start()
        traffic = p.closing(h.GameTraffic(args.rate or 1))
        if args.rate:
            traffic.on.set()
        # Away from the status line: no tooltip, no status query.
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), "590", "390"], check=True)
        h.wait_for(lambda: "Start monitoring packets" in p.messages(), 60, "capture to begin")
        h.wait_status(wid, p.work, "green" if args.rate else "red")
        time.sleep(5)  # past the start-up: the first frames, the first ticks
        tshark = p.closing(Tshark())
        time.sleep(1)
        pid = p.proc.pid
        load0 = load_average()
        t0, program0, tshark0, tasks0 = time.monotonic(), cpu_ns(pid), tshark.cpu_ns(), tasks(pid)
        time.sleep(args.seconds)
        t1, program1, tshark1, tasks1 = time.monotonic(), cpu_ns(pid), tshark.cpu_ns(), tasks(pid)
        load1 = load_average()
        resident = resident_mb(pid)
        span = t1 - t0
        assert p.proc.poll() is None, "the program ended during the span"
        threads = []
        for tid, (name, ns, switches) in tasks1.items():
            before = tasks0.get(tid, (name, 0, 0))
            threads.append((ns - before[1], (switches - before[2]) / span, tid, name, tid in tasks0))
        threads.sort(reverse=True)
        program_pct = (program1 - program0) / 1e7 / span
        tshark_pct = (tshark1 - tshark0) / 1e7 / span
        switches = sum(t[1] for t in threads)
        return program_pct, tshark_pct, switches, resident, threads, (load0, load1)


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("program")
    parser.add_argument("port", type=int)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rate", type=int, default=128)
    parser.add_argument("--load", action="store_true")
    parser.add_argument("--scenario")
    parser.add_argument("wine", nargs="?", choices=["wine"])
    args = parser.parse_args()
    args.wine = args.wine == "wine"
    scenario = args.scenario or ("game traffic at %d/s" % args.rate if args.rate else "silence")
    load = busy_loops() if args.load else []
    try:
        print("| round | program, % of a core | program, context switches/s | program resident, MB | tshark -i lo + "
              "dumpcap, % of a core | ratio (goal <= 0.25) | load average (start, end) |")
        print("|---|---|---|---|---|---|---|")
        for n in range(args.rounds):
            program, tshark, switches, resident, threads, loads = round_(args)
            print("| %d | %.3f | %.1f | %.1f | %.3f | %.2f | %s, %s |" %
                  (n + 1, program, switches, resident, tshark, program / tshark if tshark else float("nan"), *loads),
                  flush=True)
            for ns, rate, tid, name, old in threads[:6]:
                sys.stderr.write("    thread %d (%s%s): %.3f %% of a core, %.1f switches/s\n" %
                                 (tid, name, "" if old else ", new", ns / 1e7 / args.seconds, rate))
    finally:
        for loop in load:
            loop.kill()
            loop.wait()
    print("\n%s, %d s a round, %s, %s" % (scenario, args.seconds, "busy loops on %d cores" % len(load) if load
                                          else "no added load", "Wine" if args.wine else "native"))


main()
