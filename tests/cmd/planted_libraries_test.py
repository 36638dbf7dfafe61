#!/usr/bin/python3
"""Libraries planted beside the .exe (a Downloads folder) and in the working directory, under
the names of the system libraries that the program and its toolkit load, and that those load
in turn, are never loaded: Wine is told to prefer such native copies, which makes it search
the way Windows does, the executable's folder first. The main screen still appears, drawn.

planted_libraries_test.py <program> <manifest port> <folder of planted .dll files>
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402
from PIL import Image  # noqa: E402

program, port, planted = sys.argv[1], int(sys.argv[2]), sys.argv[3]
libraries = sorted(glob.glob(os.path.join(planted, "*.dll")))
assert libraries, "no planted libraries in " + planted
names = [os.path.basename(p)[:-4] for p in libraries]
# Wine's own user32 and shlwapi import these two, and Wine, unlike Windows (where both come
# from its Known DLLs), would take a copy beside the .exe before the program's first
# instruction, whatever the program does. They are planted in the working directory only;
# the toolkit loads them the same way as dinput8, xinput and dwmapi, which are planted in both.
imported_by_wine = ("version", "shcore")


def plant(folder, skip=()):
    for lib in libraries:
        if os.path.basename(lib)[:-4] not in skip:
            shutil.copy(lib, folder)


def start_button_drawn(wid, path):
    """The main screen's blue Start button, as a sign that OpenGL draws."""
    img = Image.open(h.screenshot(wid, path)).convert("RGB")
    blue = sum(1 for r, g, b in img.getdata() if b > r + 80 and b > g + 60)
    return blue >= 10000  # about half of the button's 580 x 34 px


def loaded(folders):
    return sorted(os.path.relpath(m, os.path.dirname(folders[0]))
                  for f in folders for m in glob.glob(os.path.join(f, "*.loaded")))


with tempfile.TemporaryDirectory() as root:
    downloads = os.path.join(root, "Downloads")
    workdir = os.path.join(root, "work")
    os.makedirs(downloads)
    os.makedirs(workdir)
    exe = shutil.copy(program, os.path.join(downloads, "zorv-desktop.exe"))
    plant(downloads, skip=imported_by_wine)
    plant(workdir)
    stderr_path = os.path.join(root, "stderr.txt")
    overrides = [o for o in [os.environ.get("WINEDLLOVERRIDES", ""), ",".join(names) + "=n,b"] if o]
    display = h.own_display()
    server = proc = None
    try:
        env = dict(os.environ, WINEDLLOVERRIDES=";".join(overrides))  # with the display just made
        server = h.ManifestServer(port, {"version": 16})
        with open(stderr_path, "wb") as stderr_file:
            proc = subprocess.Popen(["wine", exe], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=stderr_file)

        def progress():
            # A planted library ends the wait at once: with one loaded the program may hang on
            # an error box that nobody closes.
            if loaded([downloads, workdir]):
                return "planted"
            if proc.poll() is not None:
                return "ended"
            wins = h.find_windows("ZORV Desktop")
            return "main" if wins and h.window_geometry(wins[0])[0] >= 590 else None

        outcome = h.wait_for(progress, 180, "the main screen, a planted library or the program's end")
        if outcome == "main":
            wid = h.find_windows("ZORV Desktop")[0]
            shot = os.path.join(root, "main.png")
            h.wait_for(lambda: start_button_drawn(wid, shot), 60, "the Start button on the main screen")
            h.close_and_wait(proc, wid)
    finally:
        if proc:
            h.kill_processes_from(proc, downloads, "zorv-desktop.exe")
        if server:
            server.close()
        display.close()
    found = loaded([downloads, workdir])
    assert not found, "planted libraries were loaded: %s" % found
    assert outcome == "main", "the main screen did not appear (exit status %s); stderr:\n%s" % (
        proc.returncode, h.read_log(stderr_path)[-3000:])
print("no planted library loaded:", " ".join(names))
