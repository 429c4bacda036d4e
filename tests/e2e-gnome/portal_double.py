#!/usr/bin/env python3
"""A stand-in for a desktop's ScreenCast portal backend, for tests.

Serves org.freedesktop.impl.portal.ScreenCast (with its Session objects) as
org.freedesktop.impl.portal.desktop.vesktest, which the real portal frontend
(xdg-desktop-portal) uses when XDG_CURRENT_DESKTOP is vesktest. Where a real
backend would show its dialog, this one appends a line to the count file and
answers as the answer file says at that moment: approve (shares mutter's
monitor Meta-0, or with --window-title the window of that title, found
through gnome-shell's window list and shared through mutter's RecordWindow,
with the pointer as asked), cancel (response 1) or fail (response 2), or hang (no
answer ever: a dialog nobody answers); cancel-select and fail-select answer SelectSources with 1 or
2 instead, where some desktops show their dialog; no file: approve. gnome-shell
gives its window list only to its own portal's bus name, which --bus-name
then takes. A session whose SelectSources carries restore data of
its own making is approved without a dialog, as a real backend does with a
remembered choice. SIGUSR1 ends every session's cast from the desktop's
side, as the user stopping the sharing in the desktop's indicator does.
The cursor mode each SelectSources asks for is appended to the cursor file,
its persist mode to the persist file; "request" or "session" to the close
file for each request or session closed. With the answer "refuse-restore" a
SelectSources that carries restore data fails (response 2), as a backend
that cannot restore the choice does, and dialogs approve. --source-types
sets what the portal says it can share.
"""
import argparse
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.impl.portal.desktop.vesktest"
PATH = "/org/freedesktop/portal/desktop"
IMPL = "org.freedesktop.impl.portal.ScreenCast"
SESSION = "org.freedesktop.impl.portal.Session"
REQUEST = "org.freedesktop.impl.portal.Request"
MUTTER = "org.gnome.Mutter.ScreenCast"
VENDOR = "vesktest"


class Session(dbus.service.Object):
    def __init__(self, bus, path, owner):
        super().__init__(bus, path)
        self.owner = owner
        self.path = path
        self.restore = None
        self.mutter_session = None
        self.cursor = 1  # mutter's cursor-mode: 0 hidden, 1 embedded
        self.request = None  # a Start left unanswered

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.owner.note_close("session")
        self.owner.close(self)

    @dbus.service.signal(SESSION, signature="")
    def Closed(self):
        pass


class Request(dbus.service.Object):
    """A request left pending: the frontend closes it when its client does."""

    def __init__(self, bus, path, owner):
        super().__init__(bus, path)
        self.owner = owner

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        self.owner.note_close("request")
        self.remove_from_connection()


class ScreenCast(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.bus = bus
        self.args = args
        self.sessions = {}

    def answer(self):
        try:
            with open(self.args.answer_file) as f:
                return f.read().strip() or "approve"
        except OSError:
            return "approve"

    def note_close(self, what):
        with open(self.args.close_file, "a") as f:
            f.write(what + "\n")

    def count_dialog(self):
        with open(self.args.count_file, "a") as f:
            f.write("dialog\n")

    def close(self, session):
        if session.mutter_session is not None:
            try:
                self.bus.get_object(MUTTER, session.mutter_session).Stop(
                    dbus_interface=MUTTER + ".Session")
            except dbus.DBusException:
                pass
            session.mutter_session = None
        session.remove_from_connection()
        self.sessions.pop(session.path, None)

    def end_all(self):
        """The desktop ends the sharing: the casts stop, each session says Closed."""
        for session in list(self.sessions.values()):
            session.Closed()
            self.close(session)
        return True

    @dbus.service.method(IMPL, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.sessions[str(session_handle)] = Session(self.bus, str(session_handle), self)
        return dbus.UInt32(0), dbus.Dictionary({}, signature="sv")

    @dbus.service.method(IMPL, in_signature="oosa{sv}", out_signature="ua{sv}")
    def SelectSources(self, handle, session_handle, app_id, options):
        session = self.sessions.get(str(session_handle))
        with open(self.args.cursor_file, "a") as f:
            f.write("%d\n" % int(options.get("cursor_mode", 0)))
        with open(self.args.persist_file, "a") as f:
            f.write("%d\n" % int(options.get("persist_mode", 0)))
        restore = options.get("restore_data")
        if restore is not None and self.answer() == "refuse-restore":
            return dbus.UInt32(2), dbus.Dictionary({}, signature="sv")
        if session is not None:
            # The portal's modes are bits (1 hidden, 2 embedded, 4 metadata); mutter's a number.
            session.cursor = 1 if int(options.get("cursor_mode", 1)) == 2 else 0
        if session is not None and restore is not None and str(restore[0]) == VENDOR:
            session.restore = str(restore[2])
        answer = self.answer()
        if answer in ("cancel-select", "fail-select"):
            return dbus.UInt32(1 if answer == "cancel-select" else 2), dbus.Dictionary({}, signature="sv")
        return dbus.UInt32(0), dbus.Dictionary({}, signature="sv")

    def record(self, session, done):
        """Starts a mutter cast of the choice; done(node id or None) once mutter names its node."""
        mutter = self.bus.get_object(MUTTER, "/org/gnome/Mutter/ScreenCast")
        path = mutter.CreateSession(dbus.Dictionary({}, signature="sv"), dbus_interface=MUTTER)
        session.mutter_session = path
        msession = self.bus.get_object(MUTTER, path)
        if self.args.window_title is not None:
            shell = self.bus.get_object("org.gnome.Shell.Introspect", "/org/gnome/Shell/Introspect")
            windows = shell.GetWindows(dbus_interface="org.gnome.Shell.Introspect")
            ids = [k for k, v in windows.items() if str(v.get("title", "")) == self.args.window_title]
            if not ids:
                done(None)
                return
            stream_path = msession.RecordWindow(
                dbus.Dictionary({"window-id": dbus.UInt64(ids[0]), "cursor-mode": dbus.UInt32(session.cursor)},
                                signature="sv"),
                dbus_interface=MUTTER + ".Session")
        else:
            stream_path = msession.RecordMonitor(
                "Meta-0", dbus.Dictionary({"cursor-mode": dbus.UInt32(session.cursor)}, signature="sv"),
                dbus_interface=MUTTER + ".Session")
        state = {"done": False}

        def finish(node):
            if state["done"]:
                return False
            state["done"] = True
            match.remove()
            done(node)
            return False

        match = self.bus.add_signal_receiver(lambda node_id: finish(int(node_id)), "PipeWireStreamAdded",
                                             MUTTER + ".Stream", None, stream_path)
        msession.Start(dbus_interface=MUTTER + ".Session")
        GLib.timeout_add(5000, lambda: finish(None))

    # Answered later, once mutter has named the node: a handler cannot wait
    # for a signal on the connection that is dispatching it.
    @dbus.service.method(IMPL, in_signature="oossa{sv}", out_signature="ua{sv}", async_callbacks=("reply", "error"))
    def Start(self, handle, session_handle, app_id, parent_window, options, reply, error):
        empty = dbus.Dictionary({}, signature="sv")
        session = self.sessions.get(str(session_handle))
        if session is None:
            reply(dbus.UInt32(2), empty)
            return
        if session.restore is None:
            self.count_dialog()
            answer = self.answer()
            if answer == "cancel":
                reply(dbus.UInt32(1), empty)
                return
            if answer == "fail":
                reply(dbus.UInt32(2), empty)
                return
            if answer == "hang":
                session.request = Request(self.bus, str(handle), self)
                return
        source = 2 if self.args.window_title is not None else 1

        def started(node):
            if node is None:
                reply(dbus.UInt32(2), empty)
                return
            stream = dbus.Struct((dbus.UInt32(node), dbus.Dictionary({
                "size": dbus.Struct((dbus.Int32(1280), dbus.Int32(720)), signature="ii"),
                "position": dbus.Struct((dbus.Int32(0), dbus.Int32(0)), signature="ii"),
                "source_type": dbus.UInt32(source),
            }, signature="sv")), signature="ua{sv}")
            choice = "window" if source == 2 else "Meta-0"
            reply(dbus.UInt32(0), dbus.Dictionary({
                "streams": dbus.Array([stream], signature="(ua{sv})"),
                "persist_mode": dbus.UInt32(2),
                "restore_data": dbus.Struct((VENDOR, dbus.UInt32(1), dbus.String(choice, variant_level=1)),
                                            signature="suv"),
            }, signature="sv"))

        self.record(session, started)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"AvailableSourceTypes": dbus.UInt32(self.args.source_types), "AvailableCursorModes": dbus.UInt32(3),
                "version": dbus.UInt32(4)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--answer-file", required=True)
    parser.add_argument("--count-file", required=True)
    parser.add_argument("--window-title")
    parser.add_argument("--cursor-file", required=True)
    parser.add_argument("--persist-file", required=True)
    parser.add_argument("--bus-name", default=BUS_NAME)
    parser.add_argument("--close-file", required=True)
    parser.add_argument("--source-types", type=int, default=3)
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = ScreenCast(bus, args)  # noqa: F841 (kept: it serves while it lives)
    name = dbus.service.BusName(args.bus_name, bus, do_not_queue=True)  # noqa: F841 (kept: the name goes with it)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, service.end_all)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
