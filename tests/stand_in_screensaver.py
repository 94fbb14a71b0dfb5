# A desktop's screen saver service for the tests: owns
# org.freedesktop.ScreenSaver on the session bus, serves it at PATH, and
# writes each call it takes to LOG as it takes it. In the mode "silent" it
# takes Inhibit and never answers, as a hung service would.
#
# usage: stand_in_screensaver.py PATH LOG answer|silent
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

INTERFACE = "org.freedesktop.ScreenSaver"
path, log_path, mode = sys.argv[1:4]
log = open(log_path, "a", buffering=1)


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, path)
        self.cookies = 0

    @dbus.service.method(INTERFACE, in_signature="ss", out_signature="u", async_callbacks=("reply", "fail"))
    def Inhibit(self, application, reason, reply, fail):
        log.write("Inhibit %s|%s\n" % (application, reason))
        if mode == "silent":
            return
        self.cookies += 1
        reply(dbus.UInt32(self.cookies))

    @dbus.service.method(INTERFACE, in_signature="u")
    def UnInhibit(self, cookie):
        log.write("UnInhibit %d\n" % cookie)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
saver = ScreenSaver(bus)
# the name after the object, so that whoever sees the name finds it
name = dbus.service.BusName(INTERFACE, bus)
GLib.MainLoop().run()
