#!/usr/bin/python3
"""Signed manifests and the release command: the signature check's cost on the update check
(median of 21 fresh processes with the key against 21 without, on loopback), and the release
command on a warm build folder (median of 3, each a new version number, so that the settings
are compiled again and both programs linked and signed again). Prints the figures; with
--write-results also writes them to bench/RESULTS.md under "## Signed manifests and the release
command".

run_signature_bench.py [--write-results] <signature_bench executable>
"""
import datetime
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "update"))
import release_test  # noqa: E402  (its throwaway keys and the release command line)

write_results = "--write-results" in sys.argv[1:]
bench = os.path.abspath([a for a in sys.argv[1:] if a != "--write-results"][0])
results = os.path.join(here, "..", "RESULTS.md")
RUNS = 21


def check_ms(url, key=None):
    out = subprocess.run([bench, url] + ([key] if key else []), check=True, capture_output=True, text=True).stdout
    return float(re.search(r"ms=([\d.]+)", out).group(1))


with tempfile.TemporaryDirectory() as work:
    keys = release_test.make_keys(work)
    key = open(keys["minisign.pub"]).read().splitlines()[1]
    manifest = os.path.join(work, "version.json")
    entry = '{"url": "https://updates.example/zorv-desktop/zorv-desktop%s", "checksum": "%s"}'
    with open(manifest, "w") as f:
        f.write('{\n  "version": 16,\n  "download": {\n    "windows": %s,\n    "linux": %s\n  }\n}\n' %
                (entry % (".exe", "ab" * 32), entry % ("", "cd" * 32)))
    subprocess.run(["minisign", "-S", "-s", keys["minisign.key"], "-m", manifest, "-t",
                    "version:16 time:%d" % time.time()], check=True, capture_output=True)
    server = release_test.h.ManifestServer(0, open(manifest, "rb").read(), files={
        "/zorv-desktop/version.json.minisig": open(manifest + ".minisig", "rb").read()})
    url = "http://127.0.0.1:%d/zorv-desktop/version.json" % server.server.server_address[1]
    for _ in range(3):
        check_ms(url), check_ms(url, key)
    plain, signed = [], []
    for _ in range(RUNS):
        plain.append(check_ms(url))
        signed.append(check_ms(url, key))
    server.close()

    # The release command: one run fills the build folder, then timed runs on it.
    build = os.path.join(work, "build")
    versions = iter(range(100, 200))

    def release_s():
        start = time.monotonic()
        r = release_test.release_command(keys, next(versions), os.path.join(work, "dist"), build)
        assert r.returncode == 0, r.stdout + r.stderr
        return time.monotonic() - start

    cold_s = release_s()
    warm_s = statistics.median(release_s() for _ in range(3))

plain_ms, signed_ms = statistics.median(plain), statistics.median(signed)
cpu = subprocess.run(["sh", "-c", "grep -m1 'model name' /proc/cpuinfo | cut -d: -f2"], capture_output=True,
                     text=True).stdout.strip()
ccache = "with" if os.environ.get("CMAKE_CXX_COMPILER_LAUNCHER") else "without"
section = """## Signed manifests and the release command

Run {date} on {cpu}, `/usr/bin/python3 bench/update/run_signature_bench.py <build>/bench/update/signature_bench`
(Linux build; the shared 2-core machine, other work running). Each check is a fresh process that makes
one update check against a loopback HTTP server, timed inside the process: without a key (the
manifest only) and with one (the manifest, its signature file, libsodium's start and the prehashed
Ed25519 verification).

| Measure | Figure | Goal |
|---|---|---|
| Update check without a key (median of {runs}) | {plain:.2f} ms | |
| Update check with the key (median of {runs}) | {signed:.2f} ms | |
| Signature check's cost (difference of the medians) | {cost:.2f} ms | <= 5 ms |
| Release command, warm build folder (median of 3; new version, both programs linked, Authenticode and minisign) | {warm:.1f} s | |
| Release command, empty build folder ({ccache} ccache) | {cold:.0f} s | |
""".format(date=datetime.date.today().isoformat(), cpu=cpu, runs=RUNS, plain=plain_ms, signed=signed_ms,
           cost=signed_ms - plain_ms, warm=warm_s, cold=cold_s, ccache=ccache)

print(section)
if write_results:
    text = open(results).read()
    pattern = re.compile(r"^## Signed manifests and the release command\n.*?(?=^## |\Z)", re.S | re.M)
    text = pattern.sub(section + "\n", text) if pattern.search(text) else text.rstrip("\n") + "\n\n" + section
    open(results, "w").write(text)
    print("written to " + os.path.normpath(results))
