#!/usr/bin/python3
"""Update benchmark: SHA-256 against sha256sum on the same 256 MB, and a 64 MB update served on
loopback (flushed to the disk before the swap) against curl -o + sha256sum + sync + two mv +
sync of the folder, with the update's peak memory. Prints the figures; with --write-results
also writes them to bench/RESULTS.md under "## Update".

run_bench.py [--write-results] <update_bench executable>
"""
import datetime
import hashlib
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

write_results = "--write-results" in sys.argv[1:]
bench = os.path.abspath([a for a in sys.argv[1:] if a != "--write-results"][0])
results = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "RESULTS.md")
MB = 1 << 20


def best_of(n, fn):
    return min(fn() for _ in range(n))


def timed(cmd, **kw):
    start = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.monotonic() - start


def write_random(path, size):
    with open(path, "wb") as f:
        for _ in range(size // MB):
            f.write(os.urandom(MB))


with tempfile.TemporaryDirectory() as work:
    # SHA-256 over 256 MB, both from memory (the file is in the page cache for sha256sum).
    big = os.path.join(work, "big.bin")
    write_random(big, 256 * MB)
    out = subprocess.run([bench, "sha", big], check=True, capture_output=True, text=True).stdout
    ours = float(re.search(r"mbps=([\d.]+)", out).group(1))
    theirs_s = best_of(3, lambda: timed(["sha256sum", big]))
    theirs = 256 * MB / theirs_s / 1e6
    os.remove(big)

    # A 64 MB update on loopback.
    served = os.path.join(work, "served")
    os.makedirs(served)
    payload = os.path.join(served, "zorv-17")
    write_random(payload, 64 * MB)
    checksum = hashlib.sha256(open(payload, "rb").read()).hexdigest()

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=served, **kw)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/zorv-17" % server.server_address[1]

    def fresh_target():
        d = tempfile.mkdtemp(dir=work)
        target = os.path.join(d, "zorv-desktop")
        shutil.copy(bench, target)
        return d, target

    peaks = []

    def ours_update():
        d, target = fresh_target()
        start = time.monotonic()
        r = subprocess.run(["/usr/bin/time", "-f", "%M", bench, "update", url, checksum, target],
                           check=True, capture_output=True, text=True)
        took = time.monotonic() - start
        peaks.append(int(r.stderr.strip().splitlines()[-1]))
        shutil.rmtree(d)
        return took

    def shell_update():
        d, target = fresh_target()
        script = ('curl -s -o "$1/.new" "$2" && sha256sum "$1/.new" && sync "$1/.new" && mv "$3" "$1/.old" && '
                  'mv "$1/.new" "$3" && sync "$1"')
        took = timed(["sh", "-c", script, "sh", d, url, target])
        shutil.rmtree(d)
        return took

    ours_update()  # warm the page cache
    update_s = best_of(3, ours_update)
    shell_s = best_of(3, shell_update)
    server.shutdown()

peak_mb = max(peaks) / 1024
cpu = subprocess.run(["sh", "-c", "grep -m1 'model name' /proc/cpuinfo | cut -d: -f2"], capture_output=True,
                     text=True).stdout.strip()
section = """## Update

Run {date} on {cpu}, `python3 bench/update/run_bench.py <build>/bench/update/update_bench` (Linux build).

| Measure | Ours | Reference | Ratio | Goal |
|---|---|---|---|---|
| SHA-256 over 256 MB in memory | {ours:.0f} MB/s | sha256sum {theirs:.0f} MB/s | {sha_ratio:.2f}x throughput | >= 0.9x |
| 64 MB update on loopback (download, verify, write and flush, swap, flush the folder) | {update_s:.3f} s | curl -o + sha256sum + sync + 2 mv + sync of the folder {shell_s:.3f} s | {time_ratio:.2f}x time | <= 1.5x |
| Peak memory of that update (max RSS) | {peak:.1f} MB | file size 64 MB + 40 MB = 104 MB | | <= 104 MB |
""".format(date=datetime.date.today().isoformat(), cpu=cpu, ours=ours, theirs=theirs, sha_ratio=ours / theirs,
           update_s=update_s, shell_s=shell_s, time_ratio=update_s / shell_s, peak=peak_mb)

print(section)
if write_results:
    text = open(results).read() if os.path.exists(results) else "# Benchmark results\n"
    pattern = re.compile(r"^## Update\n.*?(?=^## |\Z)", re.S | re.M)
    text = pattern.sub(section + "\n", text) if pattern.search(text) else text.rstrip("\n") + "\n\n" + section
    open(results, "w").write(text)
    print("written to " + os.path.normpath(results))
