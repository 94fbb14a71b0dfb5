#include "linux/graph/sound_server.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pulse/context.h>
#include <pulse/mainloop.h>

#include "linux/common/config_files.h"
#include "linux/common/loaded_library.h"

namespace {

// How long a sound server is given to take the connection: a local one
// takes it at once, one across a network within a few hundred
// milliseconds; one on a host that drops the packets never does, and the
// movie plays without sound rather than waiting for it for good. A socket
// that refuses, or is not there, fails at once.
constexpr std::chrono::milliseconds kSoundServerConnect{1000};
// How long a server that has taken the connection is given to answer: it is
// there, and on a user's machine it may be slow to: starting with the
// session (loading its modules, probing the cards), swapped out and paged
// back in, or serving many clients at a login. One that has not answered
// by then (stopped) is left to join later, while the movie plays.
constexpr std::chrono::milliseconds kSoundServerAnswer{5000};
// A server that missed the start is still waited for in the background,
// asked again this often: its client library gives up on a connection that
// has not been answered within 30 s.
constexpr std::chrono::milliseconds kSoundServerAskAgain{20000};
// How often a wait in the background looks whether it is still wanted.
constexpr std::chrono::milliseconds kStopLook{100};

std::vector<std::string> Matches(const std::string& pattern) {
  std::vector<std::string> paths;
  glob_t found;
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  globfree(&found);
  return paths;
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

std::string FromEnv(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

// The socket of the sound server of the user's login session. libpulse 16
// finds it only through XDG_RUNTIME_DIR, which sudo, cron and some remote
// logins leave unset.
std::string SessionSocket() { return "/run/user/" + std::to_string(getuid()) + "/pulse/native"; }

// A line of a client.conf that names a server or a way to one, or takes in
// another file; comments start with '#' or ';'.
bool LeadsToServer(const std::string& line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  for (const char* key : {"default-server", "auto-connect-", ".include"})
    if (line.compare(start, strlen(key), key) == 0) return true;
  return false;
}

// The file a ".include" line takes in, as libpulse reads it; "" for any
// other line.
std::string IncludedFile(const std::string& line) {
  constexpr char kInclude[] = ".include";
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line.compare(start, strlen(kInclude), kInclude) != 0) return "";
  size_t name = line.find_first_not_of(" \t", start + strlen(kInclude));
  if (name == std::string::npos || name == start + strlen(kInclude)) return "";
  size_t end = line.find_last_not_of(" \t\r");
  return line.substr(name, end + 1 - name);
}

// libpulse follows ".include" lines with no bound, so a file that takes
// itself in is never done with; deeper than this is taken as such.
constexpr int kIncludeDepth = 8;

// What libpulse's configuration files say, as far as the player asks.
struct PulseConfig {
  bool leads_to_server = false;
  bool hangs = false;  // libpulse, which reads them all as it starts, would wait for good
};

void ReadPulseConfig(const std::string& path, int depth, PulseConfig& config) {
  std::string text;
  ConfigFile kind = LookAtConfigFile(path, &text);
  if (kind == ConfigFile::kAbsent) return;
  if (kind == ConfigFile::kHangs || depth > kIncludeDepth) {
    config.hangs = true;
    return;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (LeadsToServer(line)) config.leads_to_server = true;
    std::string included = IncludedFile(line);
    if (!included.empty()) ReadPulseConfig(included, depth + 1, config);
  }
}

// `path` and the files of its ".d" folder, as libpulse reads them.
void ReadPulseConfigs(const std::string& path, PulseConfig& config) {
  std::vector<std::string> files = Matches(path + ".d/*.conf");
  files.push_back(path);
  for (const std::string& name : files) ReadPulseConfig(name, 0, config);
}

// Whether any route by which libpulse 16 finds its server could lead to
// one, judged from the environment and the files alone, so that a run
// with no server to find loads no library and connects nowhere. The
// routes: PULSE_SERVER; the X root window, which libpulse reads only for a
// login over ssh (whose display is the far machine's, and so is the server
// it names); default-server in client.conf; the socket in the runtime
// folder (PULSE_RUNTIME_PATH, $XDG_RUNTIME_DIR/pulse, or the one linked
// from the user's configuration folder); the system's socket; and the
// login session's. Where unsure it says yes: a wrong yes costs an attempt
// to connect, a wrong no the sound. A configuration file that libpulse
// would wait on for good (a FIFO, a device, one that takes itself in) is
// a no, whatever else there is: the library reads every one of them
// whichever route it takes, and the movie plays without it.
bool SoundServerMayBeThere() {
  // libpulse 16 reads the client.conf of PULSE_CLIENTCONFIG alone, else of
  // PULSE_CONFIG_PATH, else ~/.pulse's, else ~/.config/pulse's (whatever
  // XDG_CONFIG_HOME says), else /etc/pulse's, each with its ".d" folder;
  // its runtime folder may be linked from the state folder, PULSE_STATE_PATH
  // or the configuration folder. Every one of them is looked at, and
  // $XDG_CONFIG_HOME/pulse, which other versions read, too.
  std::string home = FromEnv("HOME");
  std::vector<std::string> config_folders;
  for (const char* name : {"PULSE_CONFIG_PATH", "PULSE_STATE_PATH"})
    if (!FromEnv(name).empty()) config_folders.push_back(FromEnv(name));
  if (!FromEnv("XDG_CONFIG_HOME").empty()) config_folders.push_back(FromEnv("XDG_CONFIG_HOME") + "/pulse");
  if (!home.empty()) {
    config_folders.push_back(home + "/.config/pulse");
    config_folders.push_back(home + "/.pulse");
  }
  std::vector<std::string> sockets = {"/var/run/pulse/native", SessionSocket()};
  if (!FromEnv("PULSE_RUNTIME_PATH").empty()) sockets.push_back(FromEnv("PULSE_RUNTIME_PATH") + "/native");
  if (!FromEnv("XDG_RUNTIME_DIR").empty()) sockets.push_back(FromEnv("XDG_RUNTIME_DIR") + "/pulse/native");
  for (const std::string& folder : config_folders)
    for (const std::string& socket : Matches(folder + "/*-runtime/native")) sockets.push_back(socket);
  std::vector<std::string> configs = {"/etc/pulse/client.conf"};
  if (!FromEnv("PULSE_CLIENTCONFIG").empty()) configs.push_back(FromEnv("PULSE_CLIENTCONFIG"));
  for (const std::string& folder : config_folders) configs.push_back(folder + "/client.conf");
  PulseConfig config;
  for (const std::string& path : configs) ReadPulseConfigs(path, config);
  if (config.hangs) return false;
  if (!FromEnv("PULSE_SERVER").empty()) return true;
  if (!FromEnv("SSH_CONNECTION").empty() && !FromEnv("DISPLAY").empty()) return true;
  for (const std::string& socket : sockets)
    if (Exists(socket)) return true;
  return config.leads_to_server;
}

// The part of libpulse used here. It is loaded rather than linked: it is
// there whenever the sound server's sink is, and it costs a run with no
// server to find nothing. It stays loaded, for the sink.
struct PulseLibrary {
  decltype(&pa_mainloop_new) mainloop_new;
  decltype(&pa_mainloop_get_api) mainloop_get_api;
  decltype(&pa_mainloop_prepare) mainloop_prepare;
  decltype(&pa_mainloop_poll) mainloop_poll;
  decltype(&pa_mainloop_dispatch) mainloop_dispatch;
  decltype(&pa_mainloop_free) mainloop_free;
  decltype(&pa_context_new) context_new;
  decltype(&pa_context_connect) context_connect;
  decltype(&pa_context_get_state) context_get_state;
  decltype(&pa_context_get_server) context_get_server;
  decltype(&pa_context_disconnect) context_disconnect;
  decltype(&pa_context_unref) context_unref;
};

bool LoadPulse(PulseLibrary& pa) {
  void* library = OpenLibrary("libpulse.so.0");
  return library && Find(library, "pa_mainloop_new", pa.mainloop_new) &&
         Find(library, "pa_mainloop_get_api", pa.mainloop_get_api) &&
         Find(library, "pa_mainloop_prepare", pa.mainloop_prepare) &&
         Find(library, "pa_mainloop_poll", pa.mainloop_poll) &&
         Find(library, "pa_mainloop_dispatch", pa.mainloop_dispatch) &&
         Find(library, "pa_mainloop_free", pa.mainloop_free) && Find(library, "pa_context_new", pa.context_new) &&
         Find(library, "pa_context_connect", pa.context_connect) &&
         Find(library, "pa_context_get_state", pa.context_get_state) &&
         Find(library, "pa_context_get_server", pa.context_get_server) &&
         Find(library, "pa_context_disconnect", pa.context_disconnect) &&
         Find(library, "pa_context_unref", pa.context_unref);
}

// The address of the server that answers at `server`, or wherever the
// library finds one when it is null: given until `connected` to take the
// connection and until `answered` to answer; "" when none does. `accepted`
// tells whether one took the connection, and `taken_by`, when given, its
// address. No server is started for the asking. Gives up as soon as `stop`
// is set, when given.
std::string Answering(const PulseLibrary& pa, const char* server, std::chrono::steady_clock::time_point connected,
                      std::chrono::steady_clock::time_point answered, bool& accepted,
                      const std::atomic<bool>* stop = nullptr, std::string* taken_by = nullptr) {
  pa_mainloop* loop = pa.mainloop_new();
  if (!loop) return {};
  // named by the library after the program, as the sink's own connection is
  pa_context* context = pa.context_new(pa.mainloop_get_api(loop), nullptr);
  std::string address;
  if (context && pa.context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0) {
    for (;;) {
      pa_context_state_t state = pa.context_get_state(context);
      if (state == PA_CONTEXT_READY) {
        const char* name = pa.context_get_server(context);
        if (name) address = name;
        break;
      }
      // past CONNECTING, the socket has taken the connection
      if (state != PA_CONTEXT_CONNECTING && state != PA_CONTEXT_UNCONNECTED && !accepted) {
        accepted = true;
        const char* name = PA_CONTEXT_IS_GOOD(state) ? pa.context_get_server(context) : nullptr;
        if (taken_by && name) *taken_by = name;
      }
      auto deadline = accepted ? answered : connected;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (!PA_CONTEXT_IS_GOOD(state) || left.count() <= 0 || (stop && *stop)) break;
      if (stop) left = std::min(left, std::chrono::microseconds(kStopLook));
      if (pa.mainloop_prepare(loop, int(left.count())) < 0 || pa.mainloop_poll(loop) < 0 ||
          pa.mainloop_dispatch(loop) < 0)
        break;
    }
    pa.context_disconnect(context);
  }
  if (context) pa.context_unref(context);
  pa.mainloop_free(loop);
  return address;
}

}  // namespace

FoundSoundServer FindSoundServer() {
  if (!SoundServerMayBeThere()) return {};
  PulseLibrary pa;
  if (!LoadPulse(pa)) return {};
  auto now = std::chrono::steady_clock::now();
  auto connected = now + kSoundServerConnect, answered = now + kSoundServerAnswer;
  FoundSoundServer found;
  bool& accepted = found.waiting;
  found.address = Answering(pa, nullptr, connected, answered, accepted, nullptr, &found.waiting_at);
  bool unnamed =
      FromEnv("PULSE_SERVER").empty() && FromEnv("PULSE_RUNTIME_PATH").empty() && FromEnv("XDG_RUNTIME_DIR").empty();
  found.session = found.address.empty() && !accepted && unnamed && Exists(SessionSocket());
  if (found.session)
    found.address = Answering(pa, SessionSocket().c_str(), connected, answered, accepted, nullptr, &found.waiting_at);
  if (!found.address.empty()) {
    found.waiting = false;
    found.waiting_at.clear();
  }
  return found;
}

std::string AwaitSoundServer(const FoundSoundServer& found, const std::atomic<bool>& stop) {
  PulseLibrary pa;
  if (!LoadPulse(pa)) return {};
  std::string session = SessionSocket();
  while (!stop) {
    auto ask = std::chrono::steady_clock::now() + kSoundServerAskAgain;
    bool accepted = false;
    std::string address = Answering(pa, found.session ? session.c_str() : nullptr, ask, ask, accepted, &stop);
    if (!address.empty()) return address;
    // one that refuses now has gone: it is not waited for again at once
    if (!accepted && !stop) std::this_thread::sleep_for(kStopLook);
  }
  return {};
}
