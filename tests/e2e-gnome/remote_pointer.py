#!/usr/bin/env python3
"""Puts the pointer of a headless mutter at a place and keeps it there.

A headless mutter has no pointer until some input device moves one: this
opens a remote-desktop session of mutter's (org.gnome.Mutter.RemoteDesktop,
tied to a screen cast of the monitor, which absolute motion needs), moves
its pointer to X, Y of monitor Meta-0, prints "placed" and keeps the session
(and so the pointer) until it is ended.

    remote_pointer.py X Y
"""
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

RD = "org.gnome.Mutter.RemoteDesktop"
SC = "org.gnome.Mutter.ScreenCast"


def main():
    x, y = float(sys.argv[1]), float(sys.argv[2])
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    remote = bus.get_object(RD, bus.get_object(RD, "/org/gnome/Mutter/RemoteDesktop").CreateSession(
        dbus_interface=RD))
    session_id = remote.Get(RD + ".Session", "SessionId", dbus_interface=dbus.PROPERTIES_IFACE)
    cast = bus.get_object(SC, bus.get_object(SC, "/org/gnome/Mutter/ScreenCast").CreateSession(
        {"remote-desktop-session-id": session_id}, dbus_interface=SC))
    stream = cast.RecordMonitor("Meta-0", {"cursor-mode": dbus.UInt32(0)}, dbus_interface=SC + ".Session")

    # Absolute motion is taken once the session's cast is up.
    def place(node_id):
        remote.NotifyPointerMotionAbsolute(stream, x, y, dbus_interface=RD + ".Session")
        print("placed", flush=True)

    bus.add_signal_receiver(place, "PipeWireStreamAdded", SC + ".Stream", None, stream)
    remote.Start(dbus_interface=RD + ".Session")
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
