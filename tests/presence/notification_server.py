#!/usr/bin/python3
"""A notification service for tests: owns org.freedesktop.Notifications on the bus at the given
address and writes each Notify call as one JSON line to the record file: the caller's uid, the
arguments that matter and the id it answered. A call that replaces an earlier notification gets
that one's id back, as real services do. Prints "ready" once it owns the name. A line
"invoke <id> <action key>" on its standard input does what a click on that action does: the
signal ActionInvoked, and the notification closed.

notification_server.py <bus address> <record file>
"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.bus = bus
        self.record = record
        self.last_id = 0
        self.pending = ""

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout, sender=None):
        if replaces_id:
            answer = int(replaces_id)
        else:
            self.last_id += 1
            answer = self.last_id
        uid = self.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetConnectionUnixUser", "s", (sender,))
        self.record.write(json.dumps({"uid": int(uid), "app": str(app_name), "replaces_id": int(replaces_id),
                                      "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
                                      "id": answer}) + "\n")
        self.record.flush()
        return dbus.UInt32(answer)

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, id, action_key):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, id, reason):
        pass

    def commands(self, fd, condition):
        """The test's lines on standard input (read unbuffered: the watch sees only the descriptor)."""
        data = os.read(fd, 4096)
        self.pending += data.decode()
        *lines, self.pending = self.pending.split("\n")
        for words in (line.split() for line in lines):
            if words[:1] == ["invoke"]:
                self.ActionInvoked(dbus.UInt32(int(words[1])), words[2])
                self.NotificationClosed(dbus.UInt32(int(words[1])), dbus.UInt32(2))
        return bool(data)

    @dbus.service.method(NAME, out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(NAME, out_signature="ssss")
    def GetServerInformation(self):
        return ("recorder", "tests", "1", "1.2")


def main():
    address, record_path = sys.argv[1], sys.argv[2]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    # Ends with its bus, also when the bus started it.
    bus.set_exit_on_disconnect(True)
    record = open(record_path, "a")
    # Both kept: a BusName that is collected gives the name up again.
    service = Notifications(bus, record)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)  # noqa: F841
    GLib.io_add_watch(0, GLib.IO_IN | GLib.IO_HUP, service.commands)
    print("ready", flush=True)
    GLib.MainLoop().run()


main()
