// The built player with servers of the tests' own: a PulseAudio server
// with a null sink, found by each route its client library follows, and
// that server and a headless Wayland compositor going away while it plays.
// A run ends, in bounded time, with status 0 and nothing on stderr but the
// banner and the file line.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A server of the tests' own that has not made its socket by then will not.
constexpr milliseconds kServerStart{10000};
// A run that has not ended by then hangs: the clips last 2 s.
constexpr milliseconds kRunBound{30000};

constexpr char kScratchPrefix[] = "tolvenik-servers-";

// The name of what this test process leaves, with its pid.
std::string OwnName() { return kScratchPrefix + std::to_string(getpid()); }

// Whether `name` is what a test process that is gone left: one that was
// killed before it could clean up.
bool LeftByGoneRun(const std::string& name) {
  if (name.rfind(kScratchPrefix, 0) != 0) return false;
  pid_t owner = std::atoi(name.c_str() + strlen(kScratchPrefix));
  return owner > 0 && kill(owner, 0) != 0 && errno == ESRCH;
}

// The folder under /tmp for this test process's servers and homes, removed
// at exit; the next run removes the folders of runs that were killed.
class Scratch {
 public:
  Scratch() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/tmp", error))
      if (LeftByGoneRun(entry.path().filename())) fs::remove_all(entry.path(), error);
    path_ = "/tmp/" + OwnName();
    fs::create_directory(path_, error);
  }
  ~Scratch() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A new folder of mode 700 under the scratch folder.
std::string PrivateFolder(const std::string& name) {
  static const Scratch scratch;
  static int made = 0;
  std::string path = scratch.path() + "/" + name + "-" + std::to_string(++made);
  fs::create_directories(path);
  chmod(path.c_str(), 0700);
  return path;
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

bool SocketAccepts(const std::string& path) {
  sockaddr_un address = {};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Starts `argv` with `env` over the test's environment, quiet, in a process
// group of its own, killed when the test process dies.
pid_t StartServer(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  setpgid(0, 0);
  for (const auto& [name, value] : env) {
    if (value.empty())
      unsetenv(name.c_str());
    else
      setenv(name.c_str(), value.c_str(), 1);
  }
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

bool WaitForSocket(pid_t pid, const std::string& path) {
  auto end = std::chrono::steady_clock::now() + kServerStart;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    if (SocketAccepts(path)) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

void EndServer(pid_t& pid, int signal) {
  if (pid <= 0) return;
  kill(-pid, signal);
  kill(pid, signal);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// A PulseAudio server with a null sink, its socket in "pulse/" of
// `runtime` (a private folder when empty), started by the constructor and
// stopped by the destructor. socket() is "" when it cannot start.
class SoundServer {
 public:
  explicit SoundServer(const std::string& runtime = "") : home_(PrivateFolder("pulse")) {
    std::string folder = runtime.empty() ? home_ : runtime;
    pid_ = StartServer(
        {"pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--disallow-exit",
         "--use-pid-file=false", "-L", "module-native-protocol-unix", "-L", "module-null-sink sink_name=out"},
        {{"HOME", home_},
         {"XDG_RUNTIME_DIR", folder},
         {"PULSE_RUNTIME_PATH", folder + "/pulse"},
         {"DISPLAY", ""},
         {"WAYLAND_DISPLAY", ""}});
    if (WaitForSocket(pid_, folder + "/pulse/native")) socket_ = folder + "/pulse/native";
  }
  ~SoundServer() {
    if (stopped_) kill(pid_, SIGCONT);
    EndServer(pid_, SIGTERM);
  }
  // Takes the server away at once, as a crash would.
  void Kill() { EndServer(pid_, SIGKILL); }
  // From now on the server takes connections and answers none, as a hung one.
  void Stop() {
    kill(pid_, SIGSTOP);
    stopped_ = true;
  }
  const std::string& socket() const { return socket_; }
  std::string address() const { return "unix:" + socket_; }
  // The runtime folder, whose "pulse" subfolder holds the socket.
  std::string runtime() const { return fs::path(socket_).parent_path().parent_path(); }

  // Whether a client plays into the null sink now. pulsesink keeps a
  // corked stream of its own while the movie is opened, to learn the
  // formats the server takes; only an uncorked one plays.
  bool Plays() const {
    ChildOptions options;
    options.argv = {"pactl", "list", "sink-inputs"};
    options.env = {
        {"PULSE_SERVER", address()}, {"HOME", home_}, {"XDG_RUNTIME_DIR", home_}, {"DISPLAY", ""}, {"LC_ALL", "C"}};
    options.limit = milliseconds(5000);
    ChildResult result = RunChild(options);
    return result.status == 0 && result.out.find("Corked: no") != std::string::npos;
  }

 private:
  std::string home_;
  std::string socket_;
  pid_t pid_ = -1;
  bool stopped_ = false;
};

// A headless weston on a socket of its own, started by the constructor and
// stopped by the destructor. name() is "" when it cannot start.
class Compositor {
 public:
  Compositor() : runtime_(PrivateFolder("weston")) {
    pid_ = StartServer({"weston", "--backend=headless-backend.so", "--socket=tolvenik", "--idle-time=0",
                        "--log=" + runtime_ + "/weston.log"},
                       {{"HOME", runtime_}, {"XDG_RUNTIME_DIR", runtime_}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    if (WaitForSocket(pid_, runtime_ + "/tolvenik")) name_ = "tolvenik";
  }
  ~Compositor() { EndServer(pid_, SIGTERM); }
  // Takes the compositor away at once, as a crash would; its helpers go
  // with it.
  void Kill() { EndServer(pid_, SIGKILL); }
  const std::string& name() const { return name_; }
  const std::string& runtime() const { return runtime_; }
  pid_t pid() const { return pid_; }

 private:
  std::string runtime_;
  std::string name_;
  pid_t pid_ = -1;
};

// Whether process `client` holds a connection whose other end process
// `server` holds, as `ss` lists them.
bool Connected(int client, int server) {
  ChildOptions options;
  options.argv = {"ss", "-xpH"};
  options.limit = milliseconds(5000);
  struct End {
    std::string local, peer, users;
  };
  std::vector<End> ends;
  std::istringstream lines(RunChild(options).out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, state, received, sent, local_name, peer_name;
    End end;
    words >> kind >> state >> received >> sent >> local_name >> end.local >> peer_name >> end.peer >> end.users;
    ends.push_back(end);
  }
  auto held_by = [](const End& end, int pid) {
    return end.users.find("pid=" + std::to_string(pid) + ",") != std::string::npos;
  };
  for (const End& near : ends)
    for (const End& far : ends)
      if (held_by(near, client) && far.local == near.peer && held_by(far, server)) return true;
  return false;
}

// What a run of the player is given beyond the base environment: a home of
// its own (where the sound server's client library keeps its files), the
// test's own GStreamer registry, and none of the variables that lead to a
// sound server unless a case sets them.
std::map<std::string, std::string> PlayerEnv() {
  return {{"HOME", PrivateFolder("home")},
          {"XDG_RUNTIME_DIR", ""},
          {"XDG_CACHE_HOME", g_get_user_cache_dir()},
          {"XDG_CONFIG_HOME", ""},
          {"PULSE_RUNTIME_PATH", ""},
          {"PULSE_CLIENTCONFIG", ""},
          {"PULSE_COOKIE", ""}};
}

// Without XDG_RUNTIME_DIR, libpulse keeps its runtime folder in /tmp and
// links it from the home; that folder goes with the home.
void RemoveRuntimeLinks(const std::string& home) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(home + "/.config/pulse", error)) {
    if (!entry.is_symlink(error)) continue;
    fs::path target = fs::read_symlink(entry.path(), error);
    if (target.string().rfind("/tmp/pulse-", 0) == 0) fs::remove_all(target, error);
  }
}

struct Heard {
  PlayerRun run;
  bool heard = false;  // the player's sound was seen playing on the server
};

// Plays `clip`, looking at the server all along for the player's sound.
Heard PlayTo(const SoundServer& server, Target screen, const std::string& clip,
             const std::map<std::string, std::string>& env) {
  Heard heard;
  Case play = {{clip}, 0, {}, {}, kLinux, env};
  play.within = kRunBound;
  Act look = [&](const Running&) {
    if (!heard.heard) heard.heard = server.Plays();
    return false;
  };
  heard.run = RunPlayer(screen, play, look);
  RemoveRuntimeLinks(env.at("HOME"));
  return heard;
}

void ExpectQuietRun(const PlayerRun& run, const std::string& clip, const std::string& name) {
  EXPECT_FALSE(run.result.timed_out) << name;
  EXPECT_EQ(run.result.status, 0) << name;
  EXPECT_EQ(run.result.err, FileLine(clip)) << name;
}

// Sets the root window's PULSE_SERVER, as a desktop's sound server does.
bool NameServerOnRoot(const std::string& display, const std::string& address) {
  ChildOptions options;
  options.argv = {"xprop", "-root", "-f", "PULSE_SERVER", "8s", "-set", "PULSE_SERVER", address};
  options.env = {{"DISPLAY", display}};
  options.limit = milliseconds(5000);
  return RunChild(options).status == 0;
}

TEST(SoundServer, IsFoundByEachRouteOfItsClientLibrary) {
  SoundServer server;
  ASSERT_FALSE(server.socket().empty()) << "pulseaudio cannot start";
  const struct {
    const char* route;
    std::function<void(std::map<std::string, std::string>& env)> point;
  } routes[] = {
      {"PULSE_SERVER", [&](auto& env) { env["PULSE_SERVER"] = server.address(); }},
      {"PULSE_RUNTIME_PATH", [&](auto& env) { env["PULSE_RUNTIME_PATH"] = server.runtime() + "/pulse"; }},
      {"default-server in ~/.config/pulse/client.conf",
       [&](auto& env) {
         WriteFile(env["HOME"] + "/.config/pulse/client.conf", "default-server = " + server.address() + "\n");
       }},
      {"XDG_RUNTIME_DIR", [&](auto& env) { env["XDG_RUNTIME_DIR"] = server.runtime(); }},
  };
  for (const auto& r : routes) {
    std::map<std::string, std::string> env = PlayerEnv();
    r.point(env);
    Heard heard = PlayTo(server, Target::kNone, TestClips().sound_only, env);
    EXPECT_TRUE(heard.heard) << r.route;
    ExpectQuietRun(heard.run, TestClips().sound_only, r.route);
  }
}

// The player's own X server, whose root window names the sound server.
// libpulse reads it only for a login over ssh, whose display is forwarded
// from the machine that the server named there plays on.
TEST(SoundServer, IsFoundThroughTheXRootWindowOverSsh) {
  SoundServer server;
  ASSERT_FALSE(server.socket().empty()) << "pulseaudio cannot start";
  PrivateXServer x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb cannot start";
  ASSERT_TRUE(NameServerOnRoot(x.display(), server.address()));
  std::map<std::string, std::string> env = PlayerEnv();
  env["DISPLAY"] = x.display();
  env["SSH_CONNECTION"] = "127.0.0.1 50022 127.0.0.1 22";
  Heard heard = PlayTo(server, Target::kX, TestClips().sound_only, env);
  EXPECT_TRUE(heard.heard);
  ExpectQuietRun(heard.run, TestClips().sound_only, "X root window");
}

// The login session's socket, /run/user/UID/pulse/native, with
// XDG_RUNTIME_DIR unset. That folder is the machine's own: it is made for
// the test's server only where it is not there, marked as the test's, and
// removed after (or by the next run, when this one was killed). While the
// server is there every player on the machine without XDG_RUNTIME_DIR
// finds it, so CTest runs this case alone.
TEST(SessionSocket, IsFoundWithoutXdgRuntimeDir) {
  const std::string users = "/run/user";
  const std::string folder = users + "/" + std::to_string(getuid());
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (!LeftByGoneRun(entry.path().filename())) continue;
    bool made_users = std::ifstream(entry.path()).get() == 'u';
    fs::remove_all(made_users ? users : folder, error);
    break;
  }
  if (fs::exists(folder)) GTEST_SKIP() << folder << " is there already";
  bool made_users = !fs::exists(users);
  if (!fs::create_directories(folder, error)) GTEST_SKIP() << "cannot make " << folder;
  chmod(folder.c_str(), 0700);
  // 'u' when /run/user was made too
  WriteFile(folder + "/" + OwnName(), made_users ? "u" : "-");
  {
    SoundServer server(folder);
    EXPECT_FALSE(server.socket().empty()) << "pulseaudio cannot start";
    if (!server.socket().empty()) {
      std::map<std::string, std::string> env = PlayerEnv();
      Heard heard = PlayTo(server, Target::kNone, TestClips().sound_only, env);
      EXPECT_TRUE(heard.heard);
      ExpectQuietRun(heard.run, TestClips().sound_only, folder);
    }
  }
  fs::remove_all(made_users ? users : folder, error);
}

// A server that takes the connection and never answers holds the player
// no longer than its bound: the movie plays, without sound.
TEST(SoundServer, ThatNeverAnswersIsNotWaitedForForGood) {
  SoundServer server;
  ASSERT_FALSE(server.socket().empty()) << "pulseaudio cannot start";
  server.Stop();
  std::map<std::string, std::string> env = PlayerEnv();
  env["XDG_RUNTIME_DIR"] = server.runtime();
  Case play = {{TestClips().sound_only}, 0, {}, {}, kLinux, env};
  play.within = milliseconds(20000);
  PlayerRun run = RunPlayer(Target::kNone, play);
  ExpectQuietRun(run, TestClips().sound_only, "a stopped server");
  EXPECT_LT(run.result.took.count(), Bound(milliseconds(8000)).count())
      << "2 s of sound, and 1 s for the server to answer";
}

// The sound server going away ends the run at once; the compositor going
// away leaves the sound playing to the end.
TEST(ServersGoingAway, EndTheRunOrLeaveTheRestPlaying) {
  const struct {
    const char* name;
    bool wayland;  // else the sound server goes
    Target screen;
    std::string clip;
  } cases[] = {
      {"sound server killed, no display", false, Target::kNone, TestClips().long_movie},
      {"compositor killed", true, Target::kNone, TestClips().movie},
      {"sound server killed, on X", false, Target::kX, TestClips().long_movie},
  };
  for (const auto& c : cases) {
    if (c.screen == Target::kX && TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
    SoundServer server;
    ASSERT_FALSE(server.socket().empty()) << "pulseaudio cannot start";
    std::unique_ptr<Compositor> compositor;
    std::map<std::string, std::string> env = PlayerEnv();
    env["PULSE_SERVER"] = server.address();
    if (c.wayland) {
      compositor = std::make_unique<Compositor>();
      ASSERT_FALSE(compositor->name().empty()) << "weston cannot start";
      env["WAYLAND_DISPLAY"] = compositor->name();
      env["XDG_RUNTIME_DIR"] = compositor->runtime();
    }
    // The sound plays once the movie has prerolled; it has played a while
    // when the server goes.
    milliseconds heard_at{-1}, killed_at{-1};
    bool drawn = false, heard_after = false;
    Case play = {{c.clip}, 0, {}, {}, kLinux, env};
    play.within = milliseconds(90000);
    Act act = [&](const Running& now) {
      int pid = now.pid;
      milliseconds elapsed = now.elapsed;
      if (heard_at.count() < 0) {
        if (server.Plays()) heard_at = elapsed;
        return false;
      }
      if (killed_at.count() < 0) {
        if (elapsed - heard_at < milliseconds(500)) return false;
        killed_at = elapsed;
        if (c.wayland) {
          drawn = Connected(pid, compositor->pid());
          compositor->Kill();
        } else {
          server.Kill();
        }
        return false;
      }
      if (c.wayland && !heard_after && elapsed - killed_at > milliseconds(300)) heard_after = server.Plays();
      return false;
    };
    PlayerRun run = RunPlayer(c.screen, play, act);
    ASSERT_GE(killed_at.count(), 0) << c.name << ": never heard\n" << run.result.err;
    ExpectQuietRun(run, c.clip, c.name);
    if (c.wayland) {
      EXPECT_TRUE(drawn) << c.name << ": the player was the compositor's client";
      EXPECT_TRUE(heard_after) << c.name << ": the sound plays on";
    } else {
      EXPECT_LT((run.result.took - killed_at).count(), Bound(milliseconds(5000)).count())
          << c.name << ": the clip lasts 60 s";
    }
  }
}

}  // namespace
