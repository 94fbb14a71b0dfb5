/*
 * Starts headless Wayland compositors as child processes and drives them for the tests with keys,
 * clicks, window queries and screenshots. A derived constructor puts what its compositor needs
 * into the runtime folder, then calls Start, which polls until the Wayland socket takes a
 * connection and only then sets the display, so an empty display is the sign of failure. Sway is
 * driven through command-line tools and, for clicks, a Wayland connection of the test's own.
 * Mutter and KWin are driven over a D-Bus session that each holds as a member, so their
 * destructors stop the process before that member goes. The pid is -1 whenever there is no child
 * left to signal or reap.
 */
#include "tests/compositors.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <linux/input-event-codes.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <gio/gio.h>
#include <wayland-client.h>

#include "tests/child_process.h"
#include "tests/sound_server.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A compositor that has not made its socket by then will not; mutter,
// the slowest, takes about a second.
constexpr milliseconds kCompositorStart{10000};
// How long one given SIGTERM has to end before it is killed.
constexpr milliseconds kCompositorStop{5000};
// swaymsg and wtype answer at once; wtype first waits a second for its
// keyboard to be seen.
constexpr milliseconds kTool{10000};
// As wtype does for its keyboard: a new pointer is given to the seat's
// clients, which ask for their wl_pointer, before it moves.
constexpr milliseconds kNewDeviceSeen{1000};
// A compositor's D-Bus service answers a call at once.
constexpr milliseconds kCall{10000};
// KWin's scripts run as soon as they are started, and print at once.
constexpr milliseconds kScriptRuns{5000};

// kwin_wayland has a file capability (cap_sys_resource) that a container's
// bounding set may lack, and then it cannot be executed at all; run by the
// dynamic loader it starts without, and without that capability.
constexpr char kLoader[] = "/lib64/ld-linux-x86-64.so.2";

// glob sorts its matches, so this is the first by name, not the oldest; "" when nothing matches.
std::string FirstMatch(const std::string& pattern) {
  glob_t found;
  std::string first;
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0) first = found.gl_pathv[0];
  globfree(&found);
  return first;
}

// The first socket named `name` ("wayland-*" when empty) in `folder`.
std::string SocketIn(const std::string& folder, const std::string& name) {
  // A single digit, so that "wayland-1" matches and the "wayland-1.lock" beside it does not.
  std::string path = FirstMatch(folder + "/" + (name.empty() ? "wayland-[0-9]" : name));
  // The socket's file can be there before anyone listens on it, so only a connection that is taken
  // counts.
  return !path.empty() && SocketAccepts(path) ? path : "";
}

// Enough JSON for sway's tree: objects, arrays, strings, numbers, true,
// false and null.
struct Json {
  // Only the member that fits the kind is filled. The others keep their defaults, so a caller that
  // does not check the kind reads 0, "" or an empty list.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  // A missing name gives a shared null value rather than an error, so lookups can be chained:
  // node["idle_inhibitors"]["application"].text is "" when either name is absent.
  const Json& operator[](const std::string& name) const {
    static const Json none;
    auto it = fields.find(name);
    return it == fields.end() ? none : it->second;
  }
};

// A recursive reader: Read takes one value at at_ and calls itself for what is nested. It keeps a
// reference to the text, which must outlive it.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}
  // On success at_ is just past the value, and what follows it is not looked at. On failure
  // `value` may be partly filled, so callers must drop it.
  bool Read(Json& value) {
    Skip();
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{') {
      value.kind = Json::kObject;
      ++at_;
      for (Skip(); at_ < text_.size() && text_[at_] != '}'; Skip()) {
        Json name;
        if (!Read(name) || name.kind != Json::kString || !Expect(':') || !Read(value.fields[name.text])) return false;
        Skip();
        // A comma is passed over when it is there but not required: [1 2] and [1,2,] read as [1,2]
        // does.
        if (at_ < text_.size() && text_[at_] == ',') ++at_;
      }
      return Expect('}');
    }
    if (c == '[') {
      value.kind = Json::kArray;
      ++at_;
      for (Skip(); at_ < text_.size() && text_[at_] != ']'; Skip()) {
        // The item is read in place. Nested reads add only to that item's own lists, so the
        // reference from back() stays valid meanwhile.
        value.items.emplace_back();
        if (!Read(value.items.back())) return false;
        Skip();
        if (at_ < text_.size() && text_[at_] == ',') ++at_;
      }
      return Expect(']');
    }
    if (c == '"') {
      value.kind = Json::kString;
      for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
        // Stepping onto the escaped character here keeps an escaped quote from ending the string;
        // the loop's own ++at_ then moves past it.
        if (text_[at_] == '\\' && ++at_ < text_.size()) {
          char escaped = text_[at_];
          if (escaped == 'u') {
            at_ += 4;  // the titles compared are ASCII
            value.text += '?';
            continue;
          }
          value.text += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
          continue;
        }
        value.text += text_[at_];
      }
      return Expect('"');
    }
    for (const char* word : {"true", "false", "null"}) {
      // compare throws when at_ is past the end of the text; the check at the top of Read rules
      // that out.
      if (text_.compare(at_, strlen(word), word) != 0) continue;
      at_ += strlen(word);
      value.kind = word[0] == 'n' ? Json::kNull : Json::kBool;
      value.boolean = word[0] == 't';
      return true;
    }
    char* end = nullptr;
    value.kind = Json::kNumber;
    value.number = strtod(text_.c_str() + at_, &end);
    // Whatever is no other kind of value ends up here, so strtod taking no characters is also how
    // stray text is refused.
    if (end == text_.c_str() + at_) return false;
    at_ = end - text_.c_str();
    return true;
  }

 private:
  void Skip() {
    while (at_ < text_.size() && isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool Expect(char c) {
    Skip();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  const std::string& text_;
  size_t at_ = 0;
};

// A connection to the D-Bus session at `address`, or null.
GDBusConnection* SessionAt(const std::string& address) {
  if (address.empty()) return nullptr;
  // A connection of its own, which the caller must unref. The second flag makes GLib say Hello to
  // the bus, without which the bus would not pass on calls to named services.
  return g_dbus_connection_new_for_address_sync(address.c_str(),
                                                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                nullptr, nullptr, nullptr);
}

// The answer of `method` of `name` at `path`, or null; takes `parameters`.
GVariant* Call(GDBusConnection* bus, const char* name, const std::string& path, const char* interface,
               const char* method, GVariant* parameters) {
  // An error reply, a lost connection and a timeout all come back as null, since no GError is
  // asked for. The caller owns the answer.
  return g_dbus_connection_call_sync(bus, name, path.c_str(), interface, method, parameters, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, int(Bound(kCall).count()), nullptr, nullptr);
}

// Depth first, the node before its children, so the first match wins when a process has several
// windows. The result points into the tree passed in, which must outlive it. The kind is checked
// because a node without a pid would otherwise read as pid 0.
const Json* FindByPid(const Json& node, int pid) {
  if (node["pid"].kind == Json::kNumber && int(node["pid"].number) == pid) return &node;
  for (const char* list : {"nodes", "floating_nodes"})
    for (const Json& child : node[list].items)
      if (const Json* found = FindByPid(child, pid)) return found;
  return nullptr;
}

}  // namespace

// Only the folder is made here. Start is left to the derived constructor, which may first have to
// put a configuration or a bus in the folder.
Compositor::Compositor(const std::string& kind) : runtime_(PrivateFolder(kind)) {}

// The process has to end before its folder is removed, or it could still be writing there. After a
// derived destructor has called Stop, the call here does nothing.
Compositor::~Compositor() {
  Stop();
  std::error_code error;
  fs::remove_all(runtime_, error);
}

void Compositor::Stop() {
  // The guard matters: with pid_ at -1, kill(pid_, ...) would signal every process the test may
  // signal, and kill(-pid_, ...) process 1.
  if (pid_ <= 0) return;
  // The negative pid reaches the whole process group, and so children the compositor started in
  // it. The second call covers the case where no group has that id and the first one fails.
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + Bound(kCompositorStop);
  // waitpid gives 0 only while the child still runs, and reaps it once it has ended. Until then
  // its pid cannot be reused, so the signals cannot hit a stranger.
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      Kill();
      return;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  pid_ = -1;
}

std::string Compositor::name() const { return display_.empty() ? "" : fs::path(display_).filename().string(); }

// Only pid_ is reset: display() keeps the path of the socket that was, so a non-empty display does
// not mean that the compositor still runs.
void Compositor::Kill() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  // This can wait without a deadline of its own, because SIGKILL can be neither caught nor
  // ignored.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Reports nothing itself: callers look at display(). When the socket does not come in time the
// process is left running with an empty display, and Stop ends it later.
void Compositor::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int uid,
                       const std::string& socket) {
  passwd* user = uid >= 0 ? getpwuid(uid) : nullptr;
  if (user) {
    // The user must own the folder to make sockets there. Its direct entries, such as sway's
    // configuration, are handed over too, so they must be written before Start. A test that may
    // not chown ends here with an empty display.
    if (chown(runtime_.c_str(), user->pw_uid, user->pw_gid) != 0) return;
    for (const auto& entry : fs::directory_iterator(runtime_)) lchown(entry.path().c_str(), user->pw_uid, user->pw_gid);
  }
  // The death signal comes when the starting thread ends, not just the process, so a compositor
  // must be constructed on a thread that lives as long as it is needed.
  pid_ = StartServer({.argv = argv,
                      .env = env,
                      .log = runtime_ + "/log",
                      .uid = user ? static_cast<int>(user->pw_uid) : -1,
                      .death_signal = SIGKILL});
  if (pid_ < 0) return;
  auto end = std::chrono::steady_clock::now() + Bound(kCompositorStart);
  while (std::chrono::steady_clock::now() < end) {
    // A compositor that exits early ends the wait at once. It has been reaped here, so its pid
    // must be forgotten before Stop or Kill could signal whichever process gets that number next.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::string path = SocketIn(runtime_, socket);
    if (!path.empty()) {
      display_ = path;
      return;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
}

Sway::Sway(const std::string& config) : Compositor("sway") {
  std::string file = runtime() + "/config";
  // no Xwayland, which would leave its socket in /tmp/.X11-unix
  std::ofstream(file) << "output HEADLESS-1 resolution 1920x1080\nxwayland disable\n" << config << "\n";
  // Without such a user nothing is started, and display() stays "".
  passwd* nobody = getpwnam("nobody");
  if (!nobody) return;
  Start({"sway", "-c", file},
        {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime(), "HOME=" + runtime(), "WLR_BACKENDS=headless",
         "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"},
        int(nobody->pw_uid), "");
  // the IPC socket comes just after the Wayland one
  auto end = std::chrono::steady_clock::now() + Bound(kCompositorStart);
  // Start waited only for the Wayland socket, and Message gives "" until this one exists. When
  // Start failed, display() is empty and the loop is skipped.
  while (!display().empty() && FirstMatch(runtime() + "/sway-ipc.*.sock").empty() &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(milliseconds(20));
}

// Gives "" alike for a missing socket, a failed swaymsg and one that ran out of time, so callers
// take an empty answer as failure. The socket is named outright, so no SWAYSOCK is needed in the
// environment.
std::string Sway::Message(const std::vector<std::string>& args) const {
  std::string socket = FirstMatch(runtime() + "/sway-ipc.*.sock");
  if (socket.empty()) return "";
  ChildOptions options;
  options.argv = {"swaymsg", "-s", socket};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.limit = Bound(kTool);
  ChildResult result = RunChild(options);
  return result.status == 0 ? result.out : "";
}

std::optional<SwayWindow> Sway::WindowOf(int pid) const {
  std::string tree = Message({"-t", "get_tree", "-r"});
  Json root;
  // An empty answer from Message fails to read, so a sway that does not respond looks the same as
  // one without the window.
  if (!JsonReader(tree).Read(root)) return std::nullopt;
  const Json* node = FindByPid(root, pid);
  if (!node) return std::nullopt;
  SwayWindow window;
  window.title = (*node)["name"].text;
  window.app_id = (*node)["app_id"].text;
  window.fullscreen = (*node)["fullscreen_mode"].number != 0;
  window.idle_inhibitor = (*node)["idle_inhibitors"]["application"].text;
  window.width = int((*node)["rect"]["width"].number);
  window.height = int((*node)["rect"]["height"].number);
  window.content_width = int((*node)["window_rect"]["width"].number);
  window.content_height = int((*node)["window_rect"]["height"].number);
  // "window_rect" is relative to "rect": with "rect" at x 100 and "window_rect" at x 2, the
  // content starts at 102 on the output.
  window.content_x = int((*node)["rect"]["x"].number + (*node)["window_rect"]["x"].number);
  window.content_y = int((*node)["rect"]["y"].number + (*node)["window_rect"]["y"].number);
  window.floating = (*node)["type"].text == "floating_con";
  // With "rect" at y 50, 300 high, and a title bar of 20, the frame starts at y 30 and is 320
  // high. Without a title bar the height is 0 and the frame equals "rect".
  int title = int((*node)["deco_rect"]["height"].number);
  window.frame_x = int((*node)["rect"]["x"].number);
  window.frame_y = int((*node)["rect"]["y"].number) - title;
  window.frame_width = window.width;
  window.frame_height = window.height + title;
  return window;
}

bool Sway::Type(const std::vector<std::string>& keys) const {
  ChildOptions options;
  // wtype waits these 1000 ms before the first key, and they count against the limit below.
  options.argv = {"wtype", "-s", "1000"};
  options.argv.insert(options.argv.end(), keys.begin(), keys.end());
  options.env = {{"WAYLAND_DISPLAY", display()}, {"XDG_RUNTIME_DIR", runtime()}};
  options.limit = Bound(kTool);
  return RunChild(options).status == 0;
}

std::vector<unsigned long> Sway::Pixels(const SwayWindow& window, int& width, int& height) const {
  std::vector<unsigned long> pixels;
  width = height = 0;
  ChildOptions options;
  // The -g argument is "x,y WxH", such as "102,50 640x360", and the last "-" sends the picture to
  // stdout, where RunChild collects it.
  options.argv = {"grim",
                  "-t",
                  "ppm",
                  "-g",
                  std::to_string(window.content_x) + "," + std::to_string(window.content_y) + " " +
                      std::to_string(window.content_width) + "x" + std::to_string(window.content_height),
                  "-"};
  options.env = {{"WAYLAND_DISPLAY", display()}, {"XDG_RUNTIME_DIR", runtime()}};
  options.limit = Bound(kTool);
  ChildResult shot = RunChild(options);
  // "P6\nW H\n255\n" and the RGB bytes
  int w = 0, h = 0, top = 0, header = 0;
  // %n is not counted in sscanf's result, hence 3. For "P6\n4 2\n255\n" it sets header to 10; one
  // whitespace byte follows, so the pixels start at 11 and the whole must be at least 11 + 4 * 2 *
  // 3 = 35 bytes. That byte is added by hand because a space in the format would also swallow
  // first pixel bytes that look like whitespace.
  if (shot.status != 0 || sscanf(shot.out.c_str(), "P6 %d %d %d%n", &w, &h, &top, &header) != 3 || top != 255 ||
      shot.out.size() < size_t(header) + 1 + size_t(w) * h * 3)
    return pixels;
  const unsigned char* rgb = reinterpret_cast<const unsigned char*>(shot.out.data()) + header + 1;
  // The bytes 0x12, 0x34, 0x56 become 0x123456.
  for (size_t i = 0; i < size_t(w) * h; ++i)
    pixels.push_back((unsigned long)rgb[3 * i] << 16 | rgb[3 * i + 1] << 8 | rgb[3 * i + 2]);
  width = w;
  height = h;
  return pixels;
}

// Sends a command such as "[pid=1234] kill". True means that swaymsg succeeded, not that the
// window has gone: a client may take its time or refuse.
bool Sway::Close(int pid) const { return !Message({"[pid=" + std::to_string(pid) + "]", "kill"}).empty(); }

bool Sway::Run(const std::string& command) const {
  std::string answer = Message({command});
  // One command line can hold several commands, each with its own result, so one success is not
  // enough: any "false" in the answer makes the whole a failure. The match depends on the space
  // after the colon.
  return answer.find("\"success\": true") != std::string::npos && answer.find("false") == std::string::npos;
}

bool Sway::Click(int x, int y, int clicks, int apart) const {
  wl_display* connection = wl_display_connect(display().c_str());
  if (!connection) return false;
  zwlr_virtual_pointer_manager_v1* manager = nullptr;
  static const wl_registry_listener listener = {
      [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
        // The registry names every global in turn; only the pointer manager is bound, and the
        // caller's `manager` is filled through `data`.
        if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
          *static_cast<zwlr_virtual_pointer_manager_v1**>(data) = static_cast<zwlr_virtual_pointer_manager_v1*>(
              wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry* registry = wl_display_get_registry(connection);
  wl_registry_add_listener(registry, &listener, &manager);
  // Once this returns the globals have been announced, so a null manager means that sway does not
  // offer virtual pointers.
  wl_display_roundtrip(connection);
  bool clicked = false;
  if (manager) {
    zwlr_virtual_pointer_v1* pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, nullptr);
    wl_display_roundtrip(connection);
    std::this_thread::sleep_for(Bound(kNewDeviceSeen));
    uint32_t time = 1000;
    // The position is a fraction of the extents given, so x 960 is the middle. The extents must
    // agree with the output's resolution in the configuration that the constructor writes.
    zwlr_virtual_pointer_v1_motion_absolute(pointer, time, x, y, 1920, 1080);
    zwlr_virtual_pointer_v1_frame(pointer);
    // The events' times and the real pauses advance together: two clicks 100 apart are stamped
    // 1000 and 1100. The pause is not stretched by Bound, which would part it from the stamps.
    for (int i = 0; i < clicks; ++i, time += apart) {
      if (i > 0) std::this_thread::sleep_for(milliseconds(apart));
      for (uint32_t state : {WL_POINTER_BUTTON_STATE_PRESSED, WL_POINTER_BUTTON_STATE_RELEASED}) {
        zwlr_virtual_pointer_v1_button(pointer, time, BTN_LEFT, state);
        zwlr_virtual_pointer_v1_frame(pointer);
      }
      // Without a flush the requests would wait in this client's buffer and the clicks could go
      // out together at the end.
      wl_display_flush(connection);
    }
    // The round trip shows that sway has processed the requests without a protocol error, not that
    // a window reacted to them.
    clicked = wl_display_roundtrip(connection) >= 0;
    zwlr_virtual_pointer_v1_destroy(pointer);
    zwlr_virtual_pointer_manager_v1_destroy(manager);
  }
  wl_registry_destroy(registry);
  wl_display_roundtrip(connection);
  wl_display_disconnect(connection);
  return clicked;
}

// The base has already made the folder when bus_ puts its socket there, and the bus must be up
// before Start passes its address on.
Mutter::Mutter() : Compositor("mutter"), bus_(runtime() + "/bus") {
  if (bus_.address().empty()) return;
  Start(
      {"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1920x1080", "--wayland-display=tolvenik"},
      {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime(), "HOME=" + runtime(),
       "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()},
      -1, "tolvenik");
}

// Before its bus goes.
Mutter::~Mutter() {
  if (keyboard_) g_object_unref(keyboard_);
  Stop();
}

bool Mutter::Press(const std::vector<unsigned>& keysyms) {
  constexpr char kName[] = "org.gnome.Mutter.RemoteDesktop";
  constexpr char kSession[] = "org.gnome.Mutter.RemoteDesktop.Session";
  // The session is made on the first call and reused. keyboard_ is set only once the session has
  // started, so after a failure the next call tries again from the beginning.
  if (!keyboard_) {
    // the session, and its keyboard, lasts as long as this connection
    GDBusConnection* bus = SessionAt(bus_.address());
    if (!bus) return false;
    g_autoptr(GVariant) made = Call(bus, kName, "/org/gnome/Mutter/RemoteDesktop", kName, "CreateSession", nullptr);
    const char* session = nullptr;
    // "&o" lends a pointer into `made` without copying, so the path is good only while `made`
    // lives; keyboard_session_ takes its copy before that ends.
    if (made) g_variant_get(made, "(&o)", &session);
    g_autoptr(GVariant) started = session ? Call(bus, kName, session, kSession, "Start", nullptr) : nullptr;
    if (!started) {
      g_object_unref(bus);
      return false;
    }
    keyboard_ = bus;
    keyboard_session_ = session;
  }
  for (unsigned keysym : keysyms)
    for (gboolean down : {gboolean(TRUE), gboolean(FALSE)}) {
      // Each call waits for mutter's answer, so presses and releases arrive in order. A failure
      // stops at that key, with the earlier ones already typed.
      g_autoptr(GVariant) done = Call(keyboard_, kName, keyboard_session_, kSession, "NotifyKeyboardKeysym",
                                      g_variant_new("(ub)", keysym, down));
      if (!done) return false;
    }
  return true;
}

KWin::KWin() : Compositor("kwin"), bus_(runtime() + "/bus") {
  if (bus_.address().empty()) return;
  // KWIN_FORCE_OWN_QPA: KWin's Qt platform plugin knows KWin by the
  // program's name, here the loader's; its scripts print into its log
  Start({kLoader, "/usr/bin/kwin_wayland", "--virtual", "--width", "1920", "--height", "1080", "--socket", "tolvenik"},
        {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime(), "HOME=" + runtime(),
         "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "KWIN_FORCE_OWN_QPA=1", "QT_LOGGING_RULES=kwin_scripting=true"},
        -1, "tolvenik");
}

// Before its bus goes: KWin hangs as it ends without one.
KWin::~KWin() { Stop(); }

// A script that prints each window's frame into KWin's log, tagged so
// that this call's lines are told from earlier ones'.
std::optional<KWin::Frame> KWin::FrameOf(int pid) const {
  constexpr char kName[] = "org.kde.KWin";
  constexpr char kScripting[] = "org.kde.kwin.Scripting";
  std::string tag = "tolvenik-frame-" + std::to_string(++scripts_);
  std::string script = runtime() + "/" + tag + ".js";
  // For a window of pid 4321 KWin logs "js: tolvenik-frame-1 4321 100 80 640 390", and after the
  // last window "js: tolvenik-frame-1 end", which tells a missing window from a script still
  // running.
  std::ofstream(script) << "workspace.clientList().forEach(function (c) { print('" << tag
                        << "', c.pid, c.frameGeometry.x, c.frameGeometry.y, c.frameGeometry.width, "
                           "c.frameGeometry.height); });\nprint('"
                        << tag << "', 'end');\n";
  g_autoptr(GDBusConnection) bus = SessionAt(bus_.address());
  if (!bus) return std::nullopt;
  g_autoptr(GVariant) loaded =
      Call(bus, kName, "/Scripting", kScripting, "loadScript", g_variant_new("(ss)", script.c_str(), tag.c_str()));
  g_autoptr(GVariant) started = loaded ? Call(bus, kName, "/Scripting", kScripting, "start", nullptr) : nullptr;
  std::optional<Frame> frame;
  bool ended = false;
  auto end = std::chrono::steady_clock::now() + Bound(kScriptRuns);
  while (started && !ended && std::chrono::steady_clock::now() < end) {
    // The log is read afresh on each pass. A line caught half written does no lasting harm: the
    // pass that finds "end" reads the whole lines before it again and overwrites the frame.
    std::istringstream log(ReadAll(runtime() + "/log"));
    for (std::string line; std::getline(log, line);) {
      // The space after the tag keeps tolvenik-frame-1 from matching the lines of
      // tolvenik-frame-10.
      size_t at = line.find("js: " + tag + " ");
      if (at == std::string::npos) continue;
      // The 5 is "js: " and the space after the tag.
      std::istringstream words(line.substr(at + 5 + tag.size()));
      std::string first;
      words >> first;
      if (first == "end") ended = true;
      Frame f;
      if (first == std::to_string(pid) && words >> f.x >> f.y >> f.width >> f.height) frame = f;
    }
    if (!ended) std::this_thread::sleep_for(milliseconds(20));
  }
  // Reached also when loading or starting failed or the wait ran out, so that no script stays
  // loaded in KWin.
  g_autoptr(GVariant) unloaded =
      Call(bus, kName, "/Scripting", kScripting, "unloadScript", g_variant_new("(s)", tag.c_str()));
  return frame;
}

// Weston needs no bus, so the base destructor's Stop is enough. An idle time of 0 turns off the
// timeout after which weston would blank its output.
Weston::Weston() : Compositor("weston") {
  Start({"weston", "--backend=headless-backend.so", "--width=1920", "--height=1080", "--socket=tolvenik",
         "--idle-time=0"},
        {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime(), "HOME=" + runtime()}, -1, "tolvenik");
}
