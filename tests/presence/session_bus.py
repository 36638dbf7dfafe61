"""A private D-Bus session bus and the recording notification service on it, for the tests of
this folder."""
import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


class SessionBus:
    """dbus-daemon with the session configuration on a unix:path= socket in `folder`; `as_user`
    runs it (and its services) as that uid and gid instead of this process's user."""

    def __init__(self, socket_path, as_user=None):
        self.address = "unix:path=" + socket_path
        self.as_user = as_user
        self.proc = subprocess.Popen(self.prefix() + ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                      "--address=" + self.address, "--print-address"],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("unix:"):
            raise AssertionError("dbus-daemon did not start: %r" % line)
        self.services = []

    def prefix(self):
        if self.as_user is None:
            return []
        uid, gid = self.as_user
        return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "--"]

    def recorder(self, record_path):
        """Starts the recording notification service; returns once it owns its name."""
        open(record_path, "a").close()
        if self.as_user is not None:
            os.chown(record_path, *self.as_user)
        proc = subprocess.Popen(self.prefix() + [PYTHON, os.path.join(HERE, "notification_server.py"), self.address,
                                                 record_path], stdout=subprocess.PIPE, text=True)
        if proc.stdout.readline().strip() != "ready":
            raise AssertionError("the notification service did not start")
        self.services.append(proc)
        return Record(record_path)

    def close(self):
        for p in self.services + [self.proc]:
            p.terminate()
            p.wait()


class Record:
    """The calls a recorder has taken so far."""

    def __init__(self, path):
        self.path = path

    def calls(self):
        with open(self.path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        pass

