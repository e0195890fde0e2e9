#!/usr/bin/python3
"""A screen-cast portal backend for the tests (org.freedesktop.impl.portal.ScreenCast).

The real xdg-desktop-portal frontend finds it through a .portal file in
XDG_DESKTOP_PORTAL_DIR and forwards the client's calls here. It answers
without a dialog: each Start runs the test source program given on the
command line and hands out its PipeWire node.

  portal_backend.py --log FILE --mode ok|deny|cancel|stall|deny-restored [--no-embedded] -- SOURCE [ARGS...]

--mode: ok answers Start with the stream; deny and cancel answer it with
the portal's codes 2 and 1; stall never answers (the frontend's client must
give up); deny-restored answers a Start that restores an earlier session
with 2, as a desktop that no longer honours the permission, and any other
as ok. --no-embedded offers only the hidden cursor mode. The source gets
--cursor when the client asked for the embedded cursor. SIGUSR1 closes every
session from the backend's side, as a desktop does when the user stops
sharing. Every call is logged to FILE, one line each ("start dialog",
"start restored", "select cursor=2 persist=2 restore=yes", "close"), for the
tests to read.
"""

import argparse
import os
import signal
import subprocess
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.impl.portal.desktop.vartel"
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.impl.portal.ScreenCast"


def log(line):
    with open(ARGS.log, "a") as f:
        f.write(line + "\n")


class Session(dbus.service.Object):
    def __init__(self, bus, path, backend):
        super().__init__(bus, path)
        self.path = path
        self.backend = backend
        self.source = None
        self.cursor = 1
        self.persist = 0
        self.restored = False

    @dbus.service.method("org.freedesktop.impl.portal.Session", in_signature="", out_signature="")
    def Close(self):
        log("close")
        self.end()

    @dbus.service.signal("org.freedesktop.impl.portal.Session", signature="")
    def Closed(self):
        pass

    def end(self):
        if self.source is not None and self.source.poll() is None:
            self.source.terminate()
            try:
                self.source.wait(5)
            except subprocess.TimeoutExpired:
                self.source.kill()
        self.source = None
        self.backend.sessions.pop(self.path, None)
        try:
            self.remove_from_connection()
        except Exception:
            pass


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)

    @dbus.service.method("org.freedesktop.impl.portal.Request", in_signature="", out_signature="")
    def Close(self):
        log("request closed")
        try:
            self.remove_from_connection()
        except Exception:
            pass


class ScreenCast(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.sessions = {}
        self.stalled = []

    # Properties the frontend reads at start.
    def props(self):
        return {
            "AvailableSourceTypes": dbus.UInt32(3),
            "AvailableCursorModes": dbus.UInt32(1 if ARGS.no_embedded else 3),
            "version": dbus.UInt32(4),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.props()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props() if interface == IFACE else {}

    @dbus.service.method(IFACE, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.sessions[str(session_handle)] = Session(self.bus, str(session_handle), self)
        log("create")
        return dbus.UInt32(0), {"session_id": dbus.String("vartel-test")}

    @dbus.service.method(IFACE, in_signature="oosa{sv}", out_signature="ua{sv}")
    def SelectSources(self, handle, session_handle, app_id, options):
        s = self.sessions.get(str(session_handle))
        if s is None:
            return dbus.UInt32(2), {}
        s.cursor = int(options.get("cursor_mode", 1))
        s.persist = int(options.get("persist_mode", 0))
        restore = options.get("restore_data")
        s.restored = restore is not None and str(restore[0]) == "vartel-test"
        log("select types=%d cursor=%d persist=%d restore=%s"
            % (int(options.get("types", 0)), s.cursor, s.persist, "yes" if s.restored else "no"))
        return dbus.UInt32(0), {}

    @dbus.service.method(IFACE, in_signature="oossa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "error"))
    def Start(self, handle, session_handle, app_id, parent_window, options, reply, error):
        s = self.sessions.get(str(session_handle))
        log("start " + ("restored" if s is not None and s.restored else "dialog"))
        if ARGS.mode == "stall":
            # Never answered; the request object lets the frontend close it.
            self.stalled.append((Request(self.bus, str(handle)), reply))
            return
        if s is None or ARGS.mode == "deny" or (ARGS.mode == "deny-restored" and s.restored):
            reply(dbus.UInt32(2), {})
            return
        if ARGS.mode == "cancel":
            reply(dbus.UInt32(1), {})
            return
        argv = list(ARGS.source)
        if s.cursor == 2:
            argv.append("--cursor")
        s.source = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        line = s.source.stdout.readline().split()
        if len(line) != 2 or line[0] != "node":
            log("source failed")
            reply(dbus.UInt32(2), {})
            return
        node = dbus.UInt32(int(line[1]))
        log("node %d" % node)
        stream = dbus.Struct((node, dbus.Dictionary({
            "source_type": dbus.UInt32(1),
            "size": dbus.Struct((dbus.Int32(0), dbus.Int32(0)), signature="ii"),
        }, signature="sv")), signature="ua{sv}")
        results = {"streams": dbus.Array([stream], signature="(ua{sv})")}
        if s.persist:
            results["persist_mode"] = dbus.UInt32(s.persist)
            results["restore_data"] = dbus.Struct(
                ("vartel-test", dbus.UInt32(1), dbus.String("monitor", variant_level=1)), signature="suv")
        reply(dbus.UInt32(0), results)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--mode", default="ok", choices=["ok", "deny", "cancel", "stall", "deny-restored"])
    parser.add_argument("--no-embedded", action="store_true")
    parser.add_argument("source", nargs="+")
    ARGS = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    backend = ScreenCast(bus)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def close_all():
        for s in list(backend.sessions.values()):
            log("closed by backend")
            s.Closed()
            s.end()
        return False

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, close_all)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    log("ready")
    loop.run()
    for s in list(backend.sessions.values()):
        s.end()
    del name


if __name__ == "__main__":
    main()
