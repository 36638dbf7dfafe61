"""A private D-Bus session bus and the recording notification service on it, and the focus on the
test's display, for the tests of this folder."""
import json
import os
import shlex
import shutil
import subprocess
import tempfile

import zorv_harness as h
from Xlib import X, display

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"

# The session configuration without the standard service folders or the machine's own
# configuration: on a desktop these would activate the installed notification daemon (dunst,
# xfce4-notifyd ...) on the test's bus, and "no service answers" could never be seen.
CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{address}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# A notification service as a desktop installs one, which a bus that read the standard service
# folders would start on the first call to its name.
INSTALLED_SERVICE = """[D-BUS Service]
Name=org.freedesktop.Notifications
Exec={exec}
"""


class SessionBus:
    """dbus-daemon with a session configuration of its own on a unix:path= socket; `as_user`
    runs it (and its services) as that uid and gid instead of this process's user. The daemon's
    data folders hold an installed notification service, as on a desktop: `activated` tells
    whether the bus ever started it (it must not)."""

    def __init__(self, socket_path, as_user=None):
        self.address = "unix:path=" + socket_path
        self.as_user = as_user
        # Readable by the bus's user; the folder outlives nothing but the bus.
        self.folder = tempfile.mkdtemp(prefix="zorv-session-bus-")
        os.chmod(self.folder, 0o755)
        config = os.path.join(self.folder, "session.conf")
        with open(config, "w") as f:
            f.write(CONFIG.format(address=self.address))
        services = os.path.join(self.folder, "share", "dbus-1", "services")
        os.makedirs(services)
        self.activated_record = os.path.join(self.folder, "activated.jsonl")
        command = [PYTHON, os.path.join(HERE, "notification_server.py"), self.address, self.activated_record]
        with open(os.path.join(services, "org.freedesktop.Notifications.service"), "w") as f:
            f.write(INSTALLED_SERVICE.format(exec=" ".join(shlex.quote(a) for a in command)))
        if as_user is not None:
            for root, dirs, files in os.walk(self.folder):
                for name in dirs + files + [""]:
                    os.chown(os.path.join(root, name), *as_user)
        share = os.path.join(self.folder, "share")
        env = dict(os.environ, XDG_DATA_HOME=share, XDG_DATA_DIRS=share)
        self.proc = subprocess.Popen(self.prefix() + ["dbus-daemon", "--config-file=" + config, "--nofork",
                                                      "--nopidfile", "--print-address"],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env=env)
        line = self.proc.stdout.readline()
        if not line.startswith("unix:"):
            shutil.rmtree(self.folder, ignore_errors=True)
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
                                                 record_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if proc.stdout.readline().strip() != "ready":
            raise AssertionError("the notification service did not start")
        self.services.append(proc)
        return Record(record_path, proc)

    def activated(self):
        """Whether the bus started the installed notification service."""
        return os.path.exists(self.activated_record)

    def close(self):
        for p in self.services + [self.proc]:
            p.terminate()
            p.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


class Record:
    """The calls a recorder has taken so far, and the clicks on their actions."""

    def __init__(self, path, service):
        self.path = path
        self.service = service

    def invoke(self, id, action):
        """As a click on the action `action` of notification `id`."""
        self.service.stdin.write("invoke %d %s\n" % (id, action))
        self.service.stdin.flush()

    def calls(self):
        with open(self.path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        pass


class Focus:
    """Which window has the input focus on the test's display (there is no window manager)."""

    def __init__(self):
        self.d = display.Display()
        root = self.d.screen().root
        self.own = root.create_window(700, 10, 200, 100, 0, self.d.screen().root_depth,
                                      background_pixel=self.d.screen().white_pixel)
        self.own.map()
        self.d.sync()

    def give(self, wid):
        w = self.d.create_resource_object("window", wid) if wid else self.own
        h.wait_for(lambda: self.set(w), 10, "the focus on window %s" % w.id)

    def set(self, w):
        self.d.set_input_focus(w, X.RevertToParent, X.CurrentTime)
        self.d.sync()
        return self.d.get_input_focus().focus.id == w.id

    def close(self):
        self.d.close()


def senders(pid):
    """The notification senders that process `pid` started: its children named zorv-notify."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if name == "zorv-notify" and int(rest[1]) == pid:
            found.append(int(entry))
    return found


def on_own_bus(run, bus):
    """Makes `bus` the session bus of the program that `run` (zorv_harness.StartedProgram) starts,
    as for a program started without sudo or pkexec, and gives it the game's traffic and the
    test's focus; all three are closed with the run."""
    run.closing(bus)
    run.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
    for name in ("SUDO_UID", "SUDO_GID", "SUDO_USER", "PKEXEC_UID"):
        run.env.pop(name, None)
    return bus, run.closing(h.GameTraffic()), run.closing(Focus())
