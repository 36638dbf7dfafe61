#!/usr/bin/python3
"""A notification service for tests: owns org.freedesktop.Notifications on the bus at the given
address and writes each Notify call as one JSON line to the record file: the caller's uid, the
arguments that matter and the id it answered. A call that replaces an earlier notification gets
that one's id back, as real services do. Prints "ready" once it owns the name.

notification_server.py <bus address> <record file>
"""
import json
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
                                      "summary": str(summary), "body": str(body), "id": answer}) + "\n")
        self.record.flush()
        return dbus.UInt32(answer)

    @dbus.service.method(NAME, out_signature="as")
    def GetCapabilities(self):
        return ["body"]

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
    service = Notifications(bus, record)  # noqa: F841
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)  # noqa: F841
    print("ready", flush=True)
    GLib.MainLoop().run()


main()
