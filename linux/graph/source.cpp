#include "linux/graph/source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>

#include <gio/gio.h>
#include <gst/gst.h>

#include "linux/common/codepage.h"

namespace {

// Opening a FIFO waits for a writer, and reading one, a terminal or some
// files under /proc waits for data: either may never come, and a thread
// blocked in read() cannot be stopped, so tearing the pipeline down would
// wait for it too. So such a file is opened here without waiting, given
// this long for a first byte or its end, and read by a source that polls.
constexpr int kFirstByteMs = 3000;
// A server that sends nothing for this long has stopped sending: the HTTP
// source's own default is 15 s, tried again at least once, half a minute of
// a still picture before anything is said.
constexpr guint kServerSilenceSeconds = 4;
// A connection that broke is made again once: a server or a proxy may close
// a connection that it has kept open for long, and then take the next one.
// A second silence in a row is the server's.
constexpr gint kServerRetries = 1;
// A connection made only to learn why the HTTP source failed, after it has
// waited already: a server that answers at all answers within this.
constexpr guint kReachWaitMs = 3000;

// statfs's f_type of the kernel's own file systems, whose files look
// regular but are made as they are read.
constexpr long kProcMagic = 0x9fa0;
constexpr long kSysfsMagic = 0x62656572;

bool IsUri(const std::string& text) {
  if (!gst_uri_is_valid(text.c_str())) return false;
  g_autofree gchar* protocol = gst_uri_get_protocol(text.c_str());
  return gst_uri_protocol_is_supported(GST_URI_SRC, protocol);
}

// The schemes read from a server whose refusal or silence the player
// words itself, with the port each is on when the URL names none.
const struct {
  const char* scheme;
  guint16 port;
} kServerSchemes[] = {
    {"http", 80}, {"https", 443}, {"rtsp", 554}, {"rtspt", 554}, {"rtsps", 322},
};

// The default port of a server URI's scheme; 0 for any other URI.
guint16 ServerPort(const std::string& uri) {
  for (const auto& row : kServerSchemes)
    if (gst_uri_has_protocol(uri.c_str(), row.scheme)) return row.port;
  return 0;
}

bool IsServerUri(const std::string& uri) { return ServerPort(uri) != 0; }

// "host", or "host:port" when the URL gives a port; empty without a host.
std::string ServerName(const std::string& uri) {
  g_autoptr(GUri) parsed = g_uri_parse(UrlAsShown(uri).c_str(), G_URI_FLAGS_NON_DNS, nullptr);
  if (!parsed) return "";
  std::string name = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  if (!name.empty() && g_uri_get_port(parsed) != -1) name += ":" + std::to_string(g_uri_get_port(parsed));
  return name;
}

// A raw '@' in a password ends the user part for GLib and libsoup, which
// then look for a host named after the rest of the password: the user part
// ends at the authority's last '@', and those before it are escaped.
std::string WithUserPartEscaped(const std::string& uri) {
  size_t authority = uri.find("://") + 3;
  size_t authority_end = std::min(uri.find_first_of("/?#", authority), uri.size());
  size_t at = uri.rfind('@', authority_end);
  if (at == std::string::npos || at < authority) return uri;
  std::string escaped = uri.substr(0, authority);
  for (size_t i = authority; i < at; ++i) escaped += uri[i] == '@' ? std::string("%40") : std::string(1, uri[i]);
  return escaped + uri.substr(at);
}

// Whether `path` is to be read as a stream rather than by GStreamer's file
// source: anything but a plain file or a folder. What does not exist is
// GStreamer's to report.
bool IsStream(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  if (!S_ISREG(info.st_mode)) return true;
  struct statfs system;
  return statfs(path.c_str(), &system) == 0 && (system.f_type == kProcMagic || system.f_type == kSysfsMagic);
}

struct Connecting {
  GMainLoop* loop;
  GError* error = nullptr;
  bool done = false;
};

void OnConnected(GObject* client, GAsyncResult* result, gpointer data) {
  auto* connecting = static_cast<Connecting*>(data);
  g_autoptr(GSocketConnection) connection =
      g_socket_client_connect_to_uri_finish(G_SOCKET_CLIENT(client), result, &connecting->error);
  connecting->done = true;
  g_main_loop_quit(connecting->loop);
}

gboolean OnReachWaitOver(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

// Connects to the server of `uri` and hangs up, on `context`, the thread's
// default; null when it took the connection, else why not (CANCELLED when
// the wait was over first). The resolver is not bounded by the socket's
// timeout, so the whole attempt is cancelled when the wait is over.
GError* Connect(const std::string& uri, GMainContext* context) {
  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  g_autoptr(GMainLoop) loop = g_main_loop_new(context, FALSE);
  Connecting connecting = {loop};
  g_autoptr(GSocketClient) client = g_socket_client_new();
  g_socket_client_connect_to_uri_async(client, uri.c_str(), ServerPort(uri), cancellable, OnConnected, &connecting);
  g_autoptr(GSource) timer = g_timeout_source_new(kReachWaitMs);
  g_source_set_callback(timer, OnReachWaitOver, cancellable, nullptr);
  g_source_attach(timer, context);
  if (!connecting.done) g_main_loop_run(loop);
  g_source_destroy(timer);
  return connecting.error;
}

}  // namespace

// A terminal is opened without becoming the process's controlling one.
void Source::OpenStream(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    kind_ = SourceKind::kUnreadable;
    return;
  }
  pollfd ready = {fd, POLLIN, 0};
  if (poll(&ready, 1, kFirstByteMs) != 1) {
    close(fd);
    kind_ = SourceKind::kSilent;
    return;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  kind_ = SourceKind::kStream;
  uri_ = "fd://" + std::to_string(fd);
}

Source::Source(const std::string& text) : text_(text), shown_(UrlAsShown(text)) {
  if (text.empty()) return;
  // a file URI that names a stream gets the same bound on its first byte
  // as its path would
  g_autofree gchar* local = IsUri(text) && gst_uri_has_protocol(text.c_str(), "file")
                                ? g_filename_from_uri(text.c_str(), nullptr, nullptr)
                                : nullptr;
  if (local && IsStream(local)) {
    OpenStream(local);
  } else if (IsUri(text)) {
    kind_ = IsServerUri(text) ? SourceKind::kServer : SourceKind::kUri;
    uri_ = kind_ == SourceKind::kServer ? WithUserPartEscaped(text) : text;
    if (kind_ == SourceKind::kServer) server_ = ServerName(text);
  } else if (IsStream(text)) {
    OpenStream(text);
  } else if (g_autofree gchar* uri = gst_filename_to_uri(text.c_str(), nullptr)) {
    kind_ = SourceKind::kFile;
    uri_ = uri;
  }
}

Source::~Source() {
  if (fd_ >= 0) close(fd_);
}

void BoundServerWaits(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || strcmp(GST_OBJECT_NAME(factory), "souphttpsrc") != 0) return;
  g_object_set(element, "timeout", kServerSilenceSeconds, "retries", kServerRetries, nullptr);
}

// The HTTP source says only that it could not read, not why; a connection
// of our own says why, as the source saw it a moment ago.
ServerReach ReachServer(const std::string& uri) {
  g_autoptr(GMainContext) context = g_main_context_new();
  g_main_context_push_thread_default(context);
  g_autoptr(GError) error = Connect(uri, context);
  g_main_context_pop_thread_default(context);
  if (!error) return ServerReach::kAnswers;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) return ServerReach::kRefuses;
  if (error->domain == G_RESOLVER_ERROR) return ServerReach::kUnknown;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return ServerReach::kSilent;
  return ServerReach::kUnreachable;
}

// The authority of "scheme://authority/path?query#fragment" ends at the
// first of "/?#", and its user part at the last '@' within it: a password
// may hold a raw '@', which GLib's parser would take for the user part's
// end and leave the rest of the password in the host.
std::string UrlAsShown(const std::string& text) {
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return text;
  for (size_t i = 0; i < scheme_end; ++i)
    if (!g_ascii_isalnum(text[i]) && !strchr("+-.", text[i])) return text;
  size_t authority = scheme_end + 3;
  size_t authority_end = std::min(text.find_first_of("/?#", authority), text.size());
  size_t at = text.rfind('@', authority_end);
  size_t host = at != std::string::npos && at >= authority ? at + 1 : authority;
  size_t path_end = std::min(text.find_first_of("?#", authority_end), text.size());
  return text.substr(0, authority) + text.substr(host, path_end - host);
}

std::string DisplayName(const std::string& text) {
  std::string utf8 = AnsiToUtf8(text);
  if (utf8.empty()) return utf8;
  std::string path = utf8;
  if (gst_uri_is_valid(utf8.c_str())) {
    g_autoptr(GUri) parsed = g_uri_parse(utf8.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!parsed) return utf8;
    g_autofree gchar* unescaped = g_uri_unescape_string(g_uri_get_path(parsed), nullptr);
    path = unescaped && g_utf8_validate(unescaped, -1, nullptr) ? unescaped : g_uri_get_path(parsed);
    if (path.find_first_not_of('/') == std::string::npos)
      return g_uri_get_host(parsed) && *g_uri_get_host(parsed) ? g_uri_get_host(parsed) : utf8;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  g_autofree gchar* base = g_path_get_basename(path.c_str());
  return base;
}
