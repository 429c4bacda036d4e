#!/usr/bin/env python3
"""A stand-in for the ScreenCast portal's frontend (org.freedesktop.portal.Desktop) for tests.

Answers CreateSession, SelectSources and Start through Request objects as
the real frontend does, but first sends each request a Response signal of
another form (a string), as a faulty or hostile portal could; then the real
answer. OpenPipeWireRemote hands over a descriptor of /dev/null. Writes
"ready" to standard output once it owns its name.
"""
import os
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
NODE = 4242


class ScreenCast(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus

    def answer(self, sender, options, results):
        token = str(options.get("handle_token", "t"))
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)

        def send():
            wrong = dbus.lowlevel.SignalMessage(path, "org.freedesktop.portal.Request", "Response")
            wrong.append("not an answer", signature="s")
            self.bus.send_message(wrong)
            right = dbus.lowlevel.SignalMessage(path, "org.freedesktop.portal.Request", "Response")
            right.append(dbus.UInt32(0), dbus.Dictionary(results, signature="sv"), signature="ua{sv}")
            self.bus.send_message(right)
            return False

        GLib.timeout_add(50, send)
        return dbus.ObjectPath(path)

    @dbus.service.method("org.freedesktop.portal.ScreenCast", in_signature="a{sv}", out_signature="o",
                         sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        session = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"), options.get("session_handle_token", "s"))
        return self.answer(sender, options, {"session_handle": dbus.String(session)})

    @dbus.service.method("org.freedesktop.portal.ScreenCast", in_signature="oa{sv}", out_signature="o",
                         sender_keyword="sender")
    def SelectSources(self, session, options, sender=None):
        return self.answer(sender, options, {})

    @dbus.service.method("org.freedesktop.portal.ScreenCast", in_signature="osa{sv}", out_signature="o",
                         sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        stream = dbus.Struct((dbus.UInt32(NODE), dbus.Dictionary({
            "size": dbus.Struct((dbus.Int32(640), dbus.Int32(480)), signature="ii")}, signature="sv")),
            signature="ua{sv}")
        return self.answer(sender, options, {"streams": dbus.Array([stream], signature="(ua{sv})")})

    @dbus.service.method("org.freedesktop.portal.ScreenCast", in_signature="oa{sv}", out_signature="h")
    def OpenPipeWireRemote(self, session, options):
        return dbus.types.UnixFd(os.open("/dev/null", os.O_RDONLY))


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = ScreenCast(bus)  # noqa: F841 (kept: it serves while it lives)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)  # noqa: F841 (kept: the name goes with it)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
