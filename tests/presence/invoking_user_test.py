#!/usr/bin/python3
"""Under sudo, notifications go to the invoking user's session bus as that user, never to root's
bus: root's own session bus has a recording service too, and must get nothing. A user without a
session bus gets no notification at all (one log line) rather than root's bus.

Needs root; runs in a mount namespace of its own, with a fresh /run for the user's runtime folder.

invoking_user_test.py <notify_probe>
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402
from session_bus import SessionBus  # noqa: E402

probe = sys.argv[1]
NOBODY = (65534, 65534)


def probe_run(env, lines, after_each):
    """The probe's log lines (messages only) after it has shown `lines`, `after_each` called with
    the probe and the line's index once each is written; the input's end stops it."""
    proc = subprocess.Popen([probe], env=env, stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    log = []
    for i, line in enumerate(lines):
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        log += after_each(proc, i) or []
    proc.stdin.close()
    log += proc.stderr.read().splitlines()
    assert proc.wait(timeout=60) == 0, log
    return [line.split(": ", 1)[-1] for line in log]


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

        sudo = dict(base, SUDO_UID=str(NOBODY[0]), SUDO_GID=str(NOBODY[1]), SUDO_USER="nobody")
        log = probe_run(sudo, ["first", "second"],
                        lambda _, i: h.wait_for(lambda: len(user_record.calls()) == i + 1, 30, "notification %d" % i)
                        and None)
        calls = user_record.calls()
        assert [c["summary"] for c in calls] == ["first", "second"], calls
        assert [c["uid"] for c in calls] == [NOBODY[0]] * 2, calls
        assert calls[1]["replaces_id"] == calls[0]["id"] != 0, calls
        assert log == [], log

        # pkexec's user 1 (daemon) has no runtime folder and so no bus: nothing is sent anywhere.
        log = probe_run(dict(base, PKEXEC_UID="1"), ["third"], lambda proc, _: [proc.stderr.readline().rstrip("\n")])
        assert log == ["No desktop notification service answers (user 1 has no session bus); "
                       "notifications are not shown"], log
        assert root_record.calls() == [], root_record.calls()
        assert len(user_record.calls()) == 2
        assert not user_bus.activated() and not root_bus.activated(), "a bus started an installed service"
    finally:
        user_bus.close()
        root_bus.close()
    print("invoking user ok")


main()
