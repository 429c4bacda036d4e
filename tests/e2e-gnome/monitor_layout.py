#!/usr/bin/env python3
"""Takes one monitor of a mutter out of its layout, as a user disabling it does.

Reads the current state (org.gnome.Mutter.DisplayConfig GetCurrentState) and
applies it again without the logical monitor that holds CONNECTOR
(ApplyMonitorsConfig, temporary), each other monitor in its current mode;
prints "applied" once mutter has said MonitorsChanged.

    monitor_layout.py CONNECTOR
"""
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.gnome.Mutter.DisplayConfig"
PATH = "/org/gnome/Mutter/DisplayConfig"
TEMPORARY = 1


def main():
    gone = sys.argv[1]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    config = bus.get_object(NAME, PATH)
    serial, monitors, logical, _ = config.GetCurrentState(dbus_interface=NAME)
    modes = {}
    for monitor in monitors:
        for mode in monitor[1]:
            if mode[6].get("is-current", False):
                modes[str(monitor[0][0])] = str(mode[0])
    kept = []
    for x, y, scale, transform, primary, members, _ in logical:
        connectors = [str(m[0]) for m in members]
        if gone in connectors:
            continue
        kept.append(dbus.Struct((x, y, scale, transform, primary, dbus.Array(
            [dbus.Struct((c, modes[c], dbus.Dictionary({}, signature="sv")), signature="ssa{sv}")
             for c in connectors], signature="(ssa{sv})")), signature="iiduba(ssa{sv})"))
    if len(kept) == len(logical):
        print("no monitor " + gone, file=sys.stderr)
        return 1
    loop = GLib.MainLoop()
    bus.add_signal_receiver(loop.quit, "MonitorsChanged", NAME, NAME, PATH)
    config.ApplyMonitorsConfig(dbus.UInt32(serial), dbus.UInt32(TEMPORARY),
                               dbus.Array(kept, signature="(iiduba(ssa{sv}))"),
                               dbus.Dictionary({}, signature="sv"), dbus_interface=NAME)
    GLib.timeout_add(5000, loop.quit)
    loop.run()
    print("applied", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
