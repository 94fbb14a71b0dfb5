// The desktop's session bus, for the pieces that talk to the desktop: its
// idle and its media controls.
#pragma once

#include <string>

#include <gio/gio.h>

// The address of the session bus that the environment names, with those
// that would start one left out; "" when it names none.
std::string SessionBusAddress();

// A connection to the session bus that the environment names:
// DBUS_SESSION_BUS_ADDRESS, else the socket `$XDG_RUNTIME_DIR/bus`. Returns
// the caller's reference, or null when no bus is named, none answers within
// a bound, or it refuses us. A bus is never started for the asking, and
// with none named nothing is started or loaded at all. The connection does
// not end the process when the bus goes away.
GDBusConnection* ConnectSessionBus();
