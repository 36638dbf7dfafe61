#!/usr/bin/python3
"""Under sudo, notifications go to the invoking user's session bus from a process of that user
alone, never to root's bus: root's own session bus has a recording service too, and must get
nothing. That user may stop the sender, and cannot stop the root process through any thread of
it; a stopped sender holds up neither the notifications' callers nor the end. A user without a
session bus gets no notification at all (one log line) rather than root's bus. Root that ran
sudo itself (SUDO_UID=0) is root on its own behalf: root's bus, as root.

Needs root; runs in a mount namespace of its own, with a fresh /run for the user's runtime folder.

invoking_user_test.py <notify_probe>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402
from session_bus import PYTHON, SessionBus, senders  # noqa: E402

probe = sys.argv[1]
NOBODY = (65534, 65534)
# Far above what ending the probe takes, far below forever (a stopped process).
END_BOUND = 20
# Which of the given process ids the user may signal (signal 0: the check alone).
SIGNALLABLE = "import os, sys\nfor p in sys.argv[1:]:\n    try:\n        os.kill(int(p), 0)\n        print(p)\n" \
              "    except PermissionError:\n        pass\n"


def as_nobody(*command):
    return subprocess.run(["setpriv", "--reuid=%d" % NOBODY[0], "--regid=%d" % NOBODY[1], "--clear-groups", "--"] +
                          list(command), capture_output=True, text=True)


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return line.split()[1:]
    return None


def probe_run(env, lines, after_each):
    """The probe's log lines (messages only) after it has shown `lines`, `after_each` called with
    the probe and the line's index once each is written; the input's end stops it, which must
    take less than END_BOUND."""
    proc = subprocess.Popen([probe], env=env, stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    log = []
    for i, line in enumerate(lines):
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        log += after_each(proc, i) or []
    began = time.monotonic()
    proc.stdin.close()
    log += proc.stderr.read().splitlines()
    assert proc.wait(timeout=60) == 0, log
    assert time.monotonic() - began < END_BOUND, "the probe took %.1f s to end" % (time.monotonic() - began)
    return [line.split(": ", 1)[-1] for line in log]


def check_sender(proc):
    """The sender is the user's alone, and the user can stop it; no thread of root's can be."""
    sender = h.wait_for(lambda: senders(proc.pid), 10, "the notification sender")[0]
    assert status(sender, "Uid") == [str(NOBODY[0])] * 4, status(sender, "Uid")
    assert status(sender, "Gid") == [str(NOBODY[1])] * 4, status(sender, "Gid")
    assert status(sender, "Groups") == [str(g) for g in os.getgrouplist("nobody", NOBODY[1])], status(sender, "Groups")
    threads = os.listdir("/proc/%d/task" % proc.pid)
    reached = as_nobody(PYTHON, "-c", SIGNALLABLE, *threads).stdout.split()
    assert reached == [], "the user can signal the root process's threads %s" % reached
    assert as_nobody("kill", "-STOP", str(sender)).returncode == 0, "the user cannot stop the sender"
    h.wait_for(lambda: status(sender, "State")[0] == "T", 10, "the sender stopped")
    return sender


def main():
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    runtime = "/run/user/%d" % NOBODY[0]
    os.makedirs(runtime, mode=0o700)
    os.chown(runtime, *NOBODY)
    work = tempfile.mkdtemp(prefix="zorv-invoking-user-")
    user_bus = SessionBus(runtime + "/bus", as_user=NOBODY)
    root_bus = SessionBus(os.path.join(work, "root-bus"))
    try:
        user_record = user_bus.recorder(runtime + "/record.jsonl")
        root_record = root_bus.recorder(os.path.join(work, "root-record.jsonl"))
        base = {k: v for k, v in os.environ.items() if not k.startswith(("SUDO_", "PKEXEC_"))}
        base["DBUS_SESSION_BUS_ADDRESS"] = root_bus.address

        # The third goes to a stopped sender, and the probe still ends at once, taking it along.
        stopped = []

        def after(proc, i):
            if i < 2:
                h.wait_for(lambda: len(user_record.calls()) == i + 1, 30, "notification %d" % i)
            if i == 1:
                stopped.append(check_sender(proc))

        sudo = dict(base, SUDO_UID=str(NOBODY[0]), SUDO_GID=str(NOBODY[1]), SUDO_USER="nobody")
        log = probe_run(sudo, ["first", "second", "third"], after)
        calls = user_record.calls()
        assert [c["summary"] for c in calls] == ["first", "second"], calls
        assert [c["uid"] for c in calls] == [NOBODY[0]] * 2, calls
        assert calls[1]["replaces_id"] == calls[0]["id"] != 0, calls
        assert log == [], log
        assert not os.path.exists("/proc/%d" % stopped[0]), "the stopped sender outlived the probe"

        # pkexec's user 1 (daemon) has no runtime folder and so no bus: nothing is sent anywhere.
        log = probe_run(dict(base, PKEXEC_UID="1"), ["fourth"], lambda proc, _: [proc.stderr.readline().rstrip("\n")])
        assert log == ["No desktop notification service answers (user 1 has no session bus); "
                       "notifications are not shown"], log
        assert root_record.calls() == [], root_record.calls()
        assert len(user_record.calls()) == 2

        # Root ran sudo: root's own session, as a root program started without sudo has.
        log = probe_run(dict(base, SUDO_UID="0", SUDO_GID="0", SUDO_USER="root"), ["fifth"],
                        lambda _, i: h.wait_for(lambda: root_record.calls(), 30, "the notification on root's bus")
                        and None)
        assert [(c["summary"], c["uid"]) for c in root_record.calls()] == [("fifth", 0)], root_record.calls()
        assert log == [], log
        assert len(user_record.calls()) == 2
        assert not user_bus.activated() and not root_bus.activated(), "a bus started an installed service"
    finally:
        user_bus.close()
        root_bus.close()
        shutil.rmtree(work, ignore_errors=True)
    print("invoking user ok")


main()
