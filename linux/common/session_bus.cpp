#include "linux/common/session_bus.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// How long the bus is given to take the connection, check who we are and
// give us a name. A local daemon does it within milliseconds, a loaded
// machine within tens; one that has not by then (a stopped daemon, a
// socket that something else holds) is taken as not there, and the movie
// plays without the desktop rather than wait for it.
constexpr std::chrono::milliseconds kSessionBusAnswer{500};
// GIO connects on a worker thread, which gives up at once when cancelled;
// this only keeps one that does not from holding the player.
constexpr std::chrono::milliseconds kCancelledConnectionEnds{500};

// The environment's addresses with those that would start a bus left out:
// GIO's "autolaunch:" runs dbus-launch, which starts a daemon through the
// X display that outlives the player.
std::string WithoutLaunchers(const std::string& addresses) {
  std::string kept;
  size_t start = 0;
  while (start <= addresses.size()) {
    size_t end = addresses.find(';', start);
    if (end == std::string::npos) end = addresses.size();
    std::string address = addresses.substr(start, end - start);
    if (!address.empty() && address.compare(0, 11, "autolaunch:") != 0) {
      if (!kept.empty()) kept += ';';
      kept += address;
    }
    start = end + 1;
  }
  return kept;
}

}  // namespace

std::string SessionBusAddress() {
  const char* named = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (named && *named) return WithoutLaunchers(named);
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return {};
  std::string path = std::string(runtime) + "/bus";
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  g_autofree gchar* escaped = g_dbus_address_escape_value(path.c_str());
  return std::string("unix:path=") + escaped;
}

namespace {

// What the connection's callback fills in. Shared with the callback, which
// may outlive the wait when GIO's worker never comes back.
struct Attempt {
  GDBusConnection* connection = nullptr;
  bool done = false;
};

void OnConnected(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<Attempt>> attempt(static_cast<std::shared_ptr<Attempt>*>(data));
  (*attempt)->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
  (*attempt)->done = true;
}

gboolean Cancel(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

gboolean GiveUp(gpointer given_up) {
  *static_cast<bool*>(given_up) = true;
  return G_SOURCE_REMOVE;
}

GSource* AttachTimeout(GMainContext* context, std::chrono::milliseconds after, GSourceFunc function, gpointer data) {
  GSource* source = g_timeout_source_new(guint(after.count()));
  g_source_set_callback(source, function, data, nullptr);
  g_source_attach(source, context);
  return source;
}

}  // namespace

GDBusConnection* ConnectSessionBus() {
  std::string address = SessionBusAddress();
  if (address.empty()) return nullptr;
  // a context of our own, so that only this connection's callback and
  // timeouts run while it is waited on, whatever the caller has pushed
  g_autoptr(GMainContext) context = g_main_context_new();
  g_main_context_push_thread_default(context);
  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  auto attempt = std::make_shared<Attempt>();
  auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  g_dbus_connection_new_for_address(address.c_str(), flags, nullptr, cancellable, OnConnected,
                                    new std::shared_ptr<Attempt>(attempt));
  bool given_up = false;
  g_autoptr(GSource) cancel = AttachTimeout(context, kSessionBusAnswer, Cancel, cancellable);
  g_autoptr(GSource) give_up = AttachTimeout(context, kSessionBusAnswer + kCancelledConnectionEnds, GiveUp, &given_up);
  while (!attempt->done && !given_up) g_main_context_iteration(context, TRUE);
  g_source_destroy(cancel);
  g_source_destroy(give_up);
  g_main_context_pop_thread_default(context);
  if (!attempt->connection) return nullptr;
  // a bus gone away takes the desktop's controls with it, not the run
  g_dbus_connection_set_exit_on_close(attempt->connection, FALSE);
  return attempt->connection;
}
