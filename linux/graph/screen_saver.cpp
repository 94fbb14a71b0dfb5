#include "linux/graph/screen_saver.h"

#include <chrono>

#include "linux/common/identity.h"

namespace {

// How long the desktop's service is given to answer. It answers within
// milliseconds; one that has not by then is hung, and each hold is asked
// for as the movie starts or resumes, where a longer wait would show.
constexpr std::chrono::milliseconds kServiceAnswer{500};

constexpr char kService[] = "org.freedesktop.ScreenSaver";
constexpr char kReason[] = "Playing a movie";
// Desktops serve it at the first path; some older ones only at the second.
constexpr const char* kPaths[] = {"/org/freedesktop/ScreenSaver", "/ScreenSaver"};

// The call's reply, or null and `error`. Never starts the service: one the
// desktop does not run is not ours to start.
GVariant* Call(GDBusConnection* bus, const char* path, const char* method, GVariant* parameters,
               const GVariantType* reply, GError** error) {
  return g_dbus_connection_call_sync(bus, kService, path, kService, method, parameters, reply,
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, int(kServiceAnswer.count()), nullptr, error);
}

// The service is there, only not at this path.
bool ElsewhereOnService(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE);
}

}  // namespace

ScreenSaver::ScreenSaver(GDBusConnection* bus) : bus_(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr) {}

ScreenSaver::~ScreenSaver() {
  Hold(false);
  if (bus_) g_object_unref(bus_);
}

void ScreenSaver::Hold(bool hold) {
  if (!bus_ || hold == held_) return;
  if (!hold) {
    // a hold the service does not give back now, it drops when our
    // connection closes
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = Call(bus_, path_, "UnInhibit", g_variant_new("(u)", cookie_), nullptr, &error);
    held_ = false;
    return;
  }
  if (!answering_) return;
  for (const char* path : kPaths) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        Call(bus_, path, "Inhibit", g_variant_new("(ss)", kProgramName, kReason), G_VARIANT_TYPE("(u)"), &error);
    if (reply) {
      g_variant_get(reply, "(u)", &cookie_);
      path_ = path;
      held_ = true;
      return;
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) answering_ = false;
    if (!ElsewhereOnService(error)) return;
  }
}
