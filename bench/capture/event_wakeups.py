#!/usr/bin/python3
"""Idle wake-ups of the Windows build's capture readers under Wine: paced reads (Wine's own
wpcap.dll, which has no usable frame event) against reads that wait on the library's event (the
test wpcap.dll over Wine's, in the system directory's Npcap folder, tests/platform/wpcap_shim.c).

Run it in a network namespace and a prefix view of its own, as root, under X:
  tests/support/in_netns.sh --wine /usr/bin/python3 bench/capture/event_wakeups.py \\
      <program> <manifest port> <shim wpcap.dll> [seconds] [idle devices]

Both runs capture lo plus `idle devices` (veth ends, in pairs) with nothing on them. Each run counts
the context switches of each of the program's threads (from /proc) over `seconds` on the main
screen before Start, and again after Start once every device's reader runs. A reader's idle
wake-ups: the switches of the threads made since Start, less the monitor's and the watchdog's
(the first two), per opened device and second. With the shim, its reads are counted as well.
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import zorv_harness as h  # noqa: E402

program, port, shim = sys.argv[1], int(sys.argv[2]), sys.argv[3]
SPAN = float(sys.argv[4]) if len(sys.argv) > 4 else 20.0
DEVICES = int(sys.argv[5]) if len(sys.argv) > 5 else 4


def wake_ups(pid):
    """Context switches so far, per thread."""
    threads = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                threads[task] = sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
        except OSError:
            pass
    return threads


def over_span(pid, known=()):
    """Wake-ups a second of the whole process; those of the threads not in `known` are printed
    in the order the threads were made. Returns the total, the threads seen and the new threads'
    rates in that order."""
    before = wake_ups(pid)
    time.sleep(SPAN)  # the span measured
    after = wake_ups(pid)
    rates = {t: (after[t] - before.get(t, 0)) / SPAN for t in after}
    new = [rates[t] for t in sorted((t for t in rates if t not in known), key=int)] if known else []
    if new:
        print("  threads made since Start (wake-ups/s): " + ", ".join("%.1f" % r for r in new))
    return sum(rates.values()), set(after), new


def measure(name, env):
    with h.StartedProgram(program, port, True, name) as run:
        run.proc = subprocess.Popen(["wine", program], env=dict(run.env, **env), stdout=run.out, stderr=run.out,
                                    stdin=subprocess.DEVNULL)
        wid = h.wait_for(h.main_window, 180, "the main screen")
        click = h.wait_for(lambda: h.start_button(wid, run.work), 30, "the Start button")
        time.sleep(2)  # let the start-up's threads end
        screen, known, _ = over_span(run.proc.pid)
        h.click(wid, *click)

        def opened():
            m = run.messages()
            found = sum(x.startswith("Found device: ") for x in m)
            ended = m.count("Start monitoring packets") + sum(x.startswith("Could not listen") for x in m)
            return found and ended == found and m.count("Start monitoring packets")
        devices = h.wait_for(opened, 60, "every reader")
        reads_file = env.get("ZORV_SHIM_READS_UNIX")
        reads_before = len(h.read_log(reads_file).splitlines()) if reads_file else 0
        capturing, _, new = over_span(run.proc.pid, known)
        reads = (len(h.read_log(reads_file).splitlines()) - reads_before) / SPAN if reads_file else None
        library = [m for m in run.messages() if m.startswith("Capture library: ")]
        h.close_and_wait(run.proc, wid)
    # Start makes the monitor, then the watchdog, then the readers (and, with the shim, its
    # threads that stand in for the driver).
    per_reader = sum(new[2:]) / devices
    print("%s: %s; %d readers; whole process %.1f wake-ups/s on the main screen, %.1f capturing idle; "
          "%.1f per reader%s" % (name, library[0] if library else "?", devices, screen, capturing, per_reader,
                                 "" if reads is None else "; reads %.2f/s" % reads))
    return per_reader


def main():
    for i in range(0, DEVICES, 2):  # veth pairs: two idle devices each
        a, b = "zidle%d" % i, "zidle%d" % (i + 1)
        subprocess.run(["ip", "link", "add", a, "type", "veth", "peer", "name", b], check=True)
        for name in (a, b):
            subprocess.run(["ip", "link", "set", name, "up"], check=True)
    paced = measure("paced", {})
    out = subprocess.run(["winepath", "-u", r"C:\windows\system32"], capture_output=True, text=True, check=True)
    npcap = os.path.join(out.stdout.strip(), "Npcap")
    os.makedirs(npcap, exist_ok=True)
    shutil.copy(shim, os.path.join(npcap, "wpcap.dll"))
    reads = os.path.join(os.environ.get("TMPDIR", "/tmp"), "zorv-bench-reads-%d.txt" % os.getpid())
    event = measure("event", {"WINEDLLOVERRIDES": os.environ.get("WINEDLLOVERRIDES", "") + ";wpcap=n,b",
                              "ZORV_SHIM_READS": "Z:" + reads.replace("/", "\\"), "ZORV_SHIM_READS_UNIX": reads})
    if os.path.exists(reads):
        os.remove(reads)
    print("idle wake-ups per reader: %.1f/s paced, %.1f/s on the library's event (goal at most 1)" % (paced, event))


main()
