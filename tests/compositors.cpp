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
#include <thread>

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

std::string FirstMatch(const std::string& pattern) {
  glob_t found;
  std::string first;
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0) first = found.gl_pathv[0];
  globfree(&found);
  return first;
}

// The first socket named `name` ("wayland-*" when empty) in `folder`.
std::string SocketIn(const std::string& folder, const std::string& name) {
  std::string path = FirstMatch(folder + "/" + (name.empty() ? "wayland-[0-9]" : name));
  return !path.empty() && SocketAccepts(path) ? path : "";
}

// Enough JSON for sway's tree: objects, arrays, strings, numbers, true,
// false and null.
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  const Json& operator[](const std::string& name) const {
    static const Json none;
    auto it = fields.find(name);
    return it == fields.end() ? none : it->second;
  }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}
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
        if (at_ < text_.size() && text_[at_] == ',') ++at_;
      }
      return Expect('}');
    }
    if (c == '[') {
      value.kind = Json::kArray;
      ++at_;
      for (Skip(); at_ < text_.size() && text_[at_] != ']'; Skip()) {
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
      if (text_.compare(at_, strlen(word), word) != 0) continue;
      at_ += strlen(word);
      value.kind = word[0] == 'n' ? Json::kNull : Json::kBool;
      value.boolean = word[0] == 't';
      return true;
    }
    char* end = nullptr;
    value.kind = Json::kNumber;
    value.number = strtod(text_.c_str() + at_, &end);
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

const Json* FindByPid(const Json& node, int pid) {
  if (node["pid"].kind == Json::kNumber && int(node["pid"].number) == pid) return &node;
  for (const char* list : {"nodes", "floating_nodes"})
    for (const Json& child : node[list].items)
      if (const Json* found = FindByPid(child, pid)) return found;
  return nullptr;
}

}  // namespace

Compositor::Compositor(const std::string& kind) : runtime_(PrivateFolder(kind)) {}

Compositor::~Compositor() {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + Bound(kCompositorStop);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        Kill();
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  std::error_code error;
  fs::remove_all(runtime_, error);
}

std::string Compositor::name() const { return display_.empty() ? "" : fs::path(display_).filename().string(); }

void Compositor::Kill() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void Compositor::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int uid,
                       const std::string& socket) {
  passwd* user = uid >= 0 ? getpwuid(uid) : nullptr;
  if (user) {
    if (chown(runtime_.c_str(), user->pw_uid, user->pw_gid) != 0) return;
    for (const auto& entry : fs::directory_iterator(runtime_)) lchown(entry.path().c_str(), user->pw_uid, user->pw_gid);
  }
  pid_ = StartServer({.argv = argv,
                      .env = env,
                      .log = runtime_ + "/log",
                      .uid = user ? static_cast<int>(user->pw_uid) : -1,
                      .death_signal = SIGKILL});
  if (pid_ < 0) return;
  auto end = std::chrono::steady_clock::now() + Bound(kCompositorStart);
  while (std::chrono::steady_clock::now() < end) {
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
  passwd* nobody = getpwnam("nobody");
  if (!nobody) return;
  Start({"sway", "-c", file},
        {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime(), "HOME=" + runtime(), "WLR_BACKENDS=headless",
         "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"},
        int(nobody->pw_uid), "");
  // the IPC socket comes just after the Wayland one
  auto end = std::chrono::steady_clock::now() + Bound(kCompositorStart);
  while (!display().empty() && FirstMatch(runtime() + "/sway-ipc.*.sock").empty() &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(milliseconds(20));
}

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
  window.content_x = int((*node)["rect"]["x"].number + (*node)["window_rect"]["x"].number);
  window.content_y = int((*node)["rect"]["y"].number + (*node)["window_rect"]["y"].number);
  window.floating = (*node)["type"].text == "floating_con";
  return window;
}

bool Sway::Type(const std::vector<std::string>& keys) const {
  ChildOptions options;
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
  options.argv = {"grim", "-t", "ppm", "-g",
                  std::to_string(window.content_x) + "," + std::to_string(window.content_y) + " " +
                      std::to_string(window.content_width) + "x" + std::to_string(window.content_height),
                  "-"};
  options.env = {{"WAYLAND_DISPLAY", display()}, {"XDG_RUNTIME_DIR", runtime()}};
  options.limit = Bound(kTool);
  ChildResult shot = RunChild(options);
  // "P6\nW H\n255\n" and the RGB bytes
  int w = 0, h = 0, top = 0, header = 0;
  if (shot.status != 0 || sscanf(shot.out.c_str(), "P6 %d %d %d%n", &w, &h, &top, &header) != 3 || top != 255 ||
      shot.out.size() < size_t(header) + 1 + size_t(w) * h * 3)
    return pixels;
  const unsigned char* rgb = reinterpret_cast<const unsigned char*>(shot.out.data()) + header + 1;
  for (size_t i = 0; i < size_t(w) * h; ++i)
    pixels.push_back((unsigned long)rgb[3 * i] << 16 | rgb[3 * i + 1] << 8 | rgb[3 * i + 2]);
  width = w;
  height = h;
  return pixels;
}

bool Sway::Close(int pid) const { return !Message({"[pid=" + std::to_string(pid) + "]", "kill"}).empty(); }

bool Sway::Click(int x, int y, int clicks, int apart) const {
  wl_display* connection = wl_display_connect(display().c_str());
  if (!connection) return false;
  zwlr_virtual_pointer_manager_v1* manager = nullptr;
  static const wl_registry_listener listener = {
      [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
        if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
          *static_cast<zwlr_virtual_pointer_manager_v1**>(data) = static_cast<zwlr_virtual_pointer_manager_v1*>(
              wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry* registry = wl_display_get_registry(connection);
  wl_registry_add_listener(registry, &listener, &manager);
  wl_display_roundtrip(connection);
  bool clicked = false;
  if (manager) {
    zwlr_virtual_pointer_v1* pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, nullptr);
    wl_display_roundtrip(connection);
    std::this_thread::sleep_for(Bound(kNewDeviceSeen));
    uint32_t time = 1000;
    zwlr_virtual_pointer_v1_motion_absolute(pointer, time, x, y, 1920, 1080);
    zwlr_virtual_pointer_v1_frame(pointer);
    for (int i = 0; i < clicks; ++i, time += apart) {
      if (i > 0) std::this_thread::sleep_for(milliseconds(apart));
      for (uint32_t state : {WL_POINTER_BUTTON_STATE_PRESSED, WL_POINTER_BUTTON_STATE_RELEASED}) {
        zwlr_virtual_pointer_v1_button(pointer, time, BTN_LEFT, state);
        zwlr_virtual_pointer_v1_frame(pointer);
      }
      wl_display_flush(connection);
    }
    clicked = wl_display_roundtrip(connection) >= 0;
    zwlr_virtual_pointer_v1_destroy(pointer);
    zwlr_virtual_pointer_manager_v1_destroy(manager);
  }
  wl_registry_destroy(registry);
  wl_display_roundtrip(connection);
  wl_display_disconnect(connection);
  return clicked;
}

Mutter::Mutter() : Compositor("mutter") {
  Start({"dbus-run-session", "--", "mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1920x1080",
         "--wayland-display=tolvenik"},
        {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime(), "HOME=" + runtime()}, -1, "tolvenik");
}

Weston::Weston() : Compositor("weston") {
  Start({"weston", "--backend=headless-backend.so", "--width=1920", "--height=1080", "--socket=tolvenik",
         "--idle-time=0"},
        {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime(), "HOME=" + runtime()}, -1, "tolvenik");
}
