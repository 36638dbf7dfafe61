#!/usr/bin/python3
"""The driver step and the capture library under Wine, in a prefix of the test's own (the
copy-on-write view that in_netns.sh --wine gives), with the system directory's wpcap.dll taken
away:

1. memory integrity configured on, no capture library: nothing is written or installed, the
   reason is logged, and the main screen opens;
2. the same with memory integrity off: the carried package is installed as before;
3. an event-capable wpcap.dll in the system directory's Npcap folder (Wine's library behind it):
   it is the library loaded, the driver step installs nothing, an idle reader makes no reads,
   the game's traffic turns the status green, and Stop ends every reader.

capture_library_test.py <program> <manifest port> <shim wpcap.dll>
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402

program, port, shim = sys.argv[1], int(sys.argv[2]), sys.argv[3]
IDLE = 3.0  # seconds during which no frame arrives
MEMORY_INTEGRITY = r"HKLM\SYSTEM\CurrentControlSet\Control\DeviceGuard\Scenarios\HypervisorEnforcedCodeIntegrity"
REFUSED = ("Error installing WinPcap: Memory integrity is on: the carried capture driver cannot load on this "
           "machine; install Npcap from https://npcap.com and start again")


def unix_path(windows):
    out = subprocess.run(["winepath", "-u", windows], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def reg(*args):
    subprocess.run(["wine", "reg"] + list(args), check=True, capture_output=True)


def to_main_screen(run, env=None):
    run.proc = subprocess.Popen(["wine", program], env=dict(run.env, **(env or {})), stdout=run.out, stderr=run.out,
                                stdin=subprocess.DEVNULL)
    return h.wait_for(h.main_window, 180, "the 600 x 400 main screen")


def all_open(messages):
    found = sum(m.startswith("Found device: ") for m in messages)
    settled = messages.count("Start monitoring packets") + sum(m.startswith("Could not listen") for m in messages)
    return found > 0 and settled == found


def close(run, wid):
    code = h.close_and_wait(run.proc, wid)
    assert code == 0, "exit status %d" % code


def main():
    system32 = unix_path(r"C:\windows\system32")
    # The shim's own copy of Wine's library; then it is gone from the system directory, in this
    # test's own view of the prefix only.
    os.makedirs(os.path.join(system32, "Npcap", "wine"))
    shutil.copy(os.path.join(system32, "wpcap.dll"), os.path.join(system32, "Npcap", "wine", "wpcap.dll"))
    os.remove(os.path.join(system32, "wpcap.dll"))
    package = os.path.join(h.wine_temp_dir(), "Velmorandix", "Win10Pcap-v10.2-5002.msi")
    # The driver step's own tests leave their package in the shared prefix; this view starts
    # without it, so that its absence after a refusal means something.
    if os.path.lexists(package):
        os.remove(package)

    reg("add", MEMORY_INTEGRITY, "/v", "Enabled", "/t", "REG_DWORD", "/d", "1", "/f")
    with h.StartedProgram(program, port, True, "memory-integrity") as run:
        close(run, to_main_screen(run))
        m = run.messages()
        assert "Installing WinPcap" in m and m[m.index("Installing WinPcap") + 1] == REFUSED, m
        assert not os.path.exists(package), "the package was written"

    reg("delete", MEMORY_INTEGRITY, "/v", "Enabled", "/f")
    with h.StartedProgram(program, port, True, "driver-installed") as run:
        close(run, to_main_screen(run))
        assert "WinPcap installed" in run.messages(), run.messages()
        assert os.path.exists(package), "no package written"

    reg("add", MEMORY_INTEGRITY, "/v", "Enabled", "/t", "REG_DWORD", "/d", "1", "/f")
    shutil.copy(shim, os.path.join(system32, "Npcap", "wpcap.dll"))
    with h.StartedProgram(program, port, True, "event-reader") as run:
        reads = os.path.join(run.work, "reads.txt")
        env = {"WINEDLLOVERRIDES": os.environ.get("WINEDLLOVERRIDES", "") + ";wpcap=n,b",
               "ZORV_SHIM_READS": "Z:" + reads.replace("/", "\\")}
        traffic = run.closing(h.GameTraffic())
        wid = to_main_screen(run, env)
        assert "Installing WinPcap" not in run.messages(), run.messages()
        click = h.wait_for(lambda: h.start_button(wid, run.work), 30, "the Start button")
        h.click(wid, *click)
        h.wait_for(lambda: all_open(run.messages()), 60, "capture on every device")
        versions = [m for m in run.messages() if m.startswith("Capture library: ")]
        assert len(versions) == 1 and versions[0].startswith("Capture library: test wpcap with an event, over "), \
            versions
        time.sleep(IDLE)  # the span measured, not a wait for anything
        idle_reads = h.read_log(reads).splitlines()
        assert idle_reads == [], "idle readers read %d times in %.0f s" % (len(idle_reads), IDLE)
        traffic.on.set()
        h.wait_status(wid, run.work, "green")
        assert h.read_log(reads), "green without a read through the library's event"
        h.click(wid, *click)  # Stop: every reader ends, waiting or not
        h.wait_for(lambda: "Closed all devices" in run.messages(), 60, "the readers to end")
        close(run, wid)
    print("capture library ok")


main()
