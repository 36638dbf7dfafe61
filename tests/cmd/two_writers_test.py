#!/usr/bin/python3
"""Two processes append to one log file at once: every line stays whole, none is lost."""
import os
import re
import subprocess
import sys
import tempfile

writer = sys.argv[1]
emulator = sys.argv[2:]  # ["wine"] for the Windows build
count = 2000
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "logs.txt")
    with open(path, "w") as f:
        f.write("existing line\n")
    target = tmp if not emulator else subprocess.run(["winepath", "-w", tmp], capture_output=True, text=True,
                                                     check=True).stdout.strip()
    procs = [subprocess.Popen(emulator + [writer, target, tag, str(count)]) for tag in ("A", "B")]
    codes = [p.wait(timeout=300) for p in procs]
    assert codes == [0, 0], codes
    data = open(path, "rb").read()
assert b"\r" not in data, "no carriage returns"
lines = data.decode().split("\n")
assert lines[0] == "existing line" and lines[-1] == "", "appended after the old content, ends with a line feed"
pattern = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_writer\.cpp:\d+: ([AB]) (\d+) \.{200}$")
seen = {"A": [], "B": []}
for line in lines[1:-1]:
    m = pattern.match(line)
    assert m, "whole line: %r" % line
    seen[m.group(1)].append(int(m.group(2)))
for tag in "AB":
    assert seen[tag] == list(range(count)), "all lines of %s in order" % tag
print("two writers ok")
