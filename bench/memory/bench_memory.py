#!/usr/bin/python3
"""Memory benchmark, on demand (not a test). Private memory (Private_Dirty) of the program on its
main screen beside that of a minimal OpenGL program, measured the same way in the same run.
Needs an X display (Xvfb is fine) and a build of the program with loopback settings whose manifest
URL is http://127.0.0.1:<port>/zorv-desktop/version.json (tests/e2e builds one: zorv-desktop-e2e).
Run it in a network namespace of its own, where no other manifest server holds the port.

  bench_memory.py <program> <manifest port> [--rounds N]
      natively, beside glxgears at 600 x 400 (mesa-utils)
  bench_memory.py <program.exe> <manifest port> wine <gl_baseline.exe> [--rounds N]
      under Wine, beside bench/memory/gl_baseline_win32.cpp's 600 x 400 OpenGL window

Each round starts the program, waits for its 600 x 400 main screen and for its memory to settle,
reads /proc/<pid>/smaps_rollup and /proc/<pid>/smaps, ends it, then does the same for the
baseline. Prints every round and the medians: the total, and the total split into the heap
([heap]), the relocated pages of libLLVM (Mesa's llvmpipe), the pages of other files and anonymous
memory (malloc's mmap'd blocks and thread arenas, thread stacks, the GL driver's buffers).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import zorv_harness as h  # noqa: E402

KINDS = ("heap", "libLLVM", "files", "anon")


def private_dirty(pid):
    """KB of Private_Dirty: the total from smaps_rollup, and per kind of mapping from smaps."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        total = next(int(line.split()[1]) for line in f if line.startswith("Private_Dirty:"))
    kinds = dict.fromkeys(KINDS, 0)
    name = ""
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and not parts[0].endswith(":"):
                name = " ".join(parts[5:])
            elif parts[0] == "Private_Dirty:":
                if name == "[heap]":
                    kind = "heap"
                elif "libLLVM" in name:
                    kind = "libLLVM"
                elif name.startswith("/"):
                    kind = "files"
                else:
                    kind = "anon"
                kinds[kind] += int(parts[1])
    kinds["total"] = total
    return kinds


def settled(pid, timeout=60):
    """The figures once two readings a second apart differ by less than 64 KB."""
    last = private_dirty(pid)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(1)
        now = private_dirty(pid)
        if abs(now["total"] - last["total"]) < 64:
            return now
        last = now
    return last


def find_window(title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"],
                         capture_output=True, text=True)
    return out.stdout.split()


class Run:
    """One process started, measured and ended. Under Wine the Windows process is found by its
    executable's path: `wine` starts it as a process of its own."""

    def __init__(self, argv, env, wine):
        self.wine = wine
        self.exe = argv[0]
        self.proc = subprocess.Popen((["wine"] if wine else []) + argv, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

    def pid(self):
        if not self.wine:
            return self.proc.pid
        found = h.processes_from(os.path.dirname(self.exe), os.path.basename(self.exe))
        return found[0] if found else None

    def end(self):
        h.kill_processes_from(self.proc, os.path.dirname(self.exe), os.path.basename(self.exe))


def measure(argv, env, wine, shown):
    run = Run(argv, env, wine)
    try:
        h.wait_for(shown, 180, "the window of " + os.path.basename(argv[0]))
        pid = h.wait_for(run.pid, 60, "the process of " + os.path.basename(argv[0]))
        # The first frames compile shaders and fill caches; the figure is the screen at rest.
        time.sleep(3)
        return settled(pid)
    finally:
        run.end()
        h.wait_for(lambda: not shown(), 60, "the window to go")


def mb(kb):
    return kb / 1024


def line(name, figures):
    return "%-16s %6.1f MB  (heap %.1f, libLLVM %.1f, other files %.1f, anonymous %.1f)" % (
        name, mb(figures["total"]), mb(figures["heap"]), mb(figures["libLLVM"]), mb(figures["files"]),
        mb(figures["anon"]))


def main():
    args = sys.argv[1:]
    rounds = 3
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i:i + 2]
    program, port = os.path.abspath(args[0]), int(args[1])
    wine = len(args) > 2 and args[2] == "wine"
    if wine:
        baseline_name = "gl_baseline.exe"
        baseline = [os.path.abspath(args[3])]
        baseline_shown = lambda: find_window("GL baseline")  # noqa: E731
    else:
        baseline_name = "glxgears"
        baseline = [shutil.which("glxgears") or "/usr/bin/glxgears", "-geometry", "600x400"]
        baseline_shown = lambda: find_window("glxgears")  # noqa: E731

    # A file written moments ago (a fresh link) has dirty pages in the page cache, which smaps
    # counts as Private_Dirty of every mapping of it until they are written back.
    os.sync()
    server = h.ManifestServer(port, {"version": 16})
    tmp = tempfile.mkdtemp(prefix="zorv-bench-memory-")
    # Under Wine the environment stays as it is: another TMPDIR would hide the running wine server.
    env = dict(os.environ) if wine else h.quiet_handler_env(tmp)
    results = {"program": [], "baseline": []}
    try:
        for r in range(rounds):
            results["program"].append(measure([program], env, wine, h.main_window))
            results["baseline"].append(measure(baseline, env, wine, baseline_shown))
            print("round %d: %s" % (r + 1, line("program", results["program"][-1])))
            print("         %s" % line(baseline_name, results["baseline"][-1]))
            sys.stdout.flush()
    finally:
        server.close()
        shutil.rmtree(tmp, ignore_errors=True)

    medians = {who: {k: statistics.median(f[k] for f in results[who]) for k in KINDS + ("total",)}
               for who in results}
    print("%s, Private_Dirty, median of %d:" % ("Wine" if wine else "native", rounds))
    print("  " + line("program", medians["program"]))
    print("  " + line(baseline_name, medians["baseline"]))
    print("  above %s: %.1f MB" % (baseline_name, mb(medians["program"]["total"] - medians["baseline"]["total"])))


if __name__ == "__main__":
    main()
