#include "tests/sound_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/child_process.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// A server of the tests' own that has not made its socket by then will not.
constexpr milliseconds kServerStart{10000};
// How long pactl may take to say what the server plays.
constexpr milliseconds kPactlBound{5000};

constexpr char kScratchPrefix[] = "tolvenik-servers-";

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
    // a server that runs as another user passes through to a folder of its
    // own, as sway does as nobody
    chmod(path_.c_str(), 0711);
  }
  ~Scratch() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string OwnName() { return kScratchPrefix + std::to_string(getpid()); }

bool LeftByGoneRun(const std::string& name) {
  // For "tolvenik-servers-4321" the owner is 4321. Signal 0 sends nothing and only tests that the
  // process exists; ESRCH means it does not, while EPERM means it lives under another user, so its
  // folder stays. A suffix that is no number gives 0, which kill would take as our own process
  // group.
  if (name.rfind(kScratchPrefix, 0) != 0) return false;
  pid_t owner = std::atoi(name.c_str() + strlen(kScratchPrefix));
  return owner > 0 && kill(owner, 0) != 0 && errno == ESRCH;
}

std::string PrivateFolder(const std::string& name) {
  // Made on the first call and destroyed at normal exit, which removes every folder handed out;
  // the counter keeps two calls with the same name apart, as "pulse-1" and "pulse-2".
  static const Scratch scratch;
  static int made = 0;
  std::string path = scratch.path() + "/" + name + "-" + std::to_string(++made);
  fs::create_directories(path);
  chmod(path.c_str(), 0700);
  return path;
}

pid_t StartServer(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before prctl took effect, and then no signal would come; a changed
  // parent pid shows it.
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
  // Not exit(), which would run the static destructors in the child and remove the scratch folder
  // the parent still uses.
  _exit(127);
}

bool WaitForSocket(pid_t pid, const std::string& path) {
  auto end = std::chrono::steady_clock::now() + kServerStart;
  while (std::chrono::steady_clock::now() < end) {
    // Returns 0 while the server runs; its pid means it has ended, and is now reaped.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    if (SocketAccepts(path)) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

void EndServer(pid_t& pid, int signal) {
  if (pid <= 0) return;
  kill(-pid, signal);
  // The group may not exist yet if the child has not reached setpgid, so the process is signalled
  // by itself too.
  kill(pid, signal);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    address.sin_port = 0;
  close(fd);
  return ntohs(address.sin_port);
}

SoundServer::SoundServer(const std::string& runtime, bool tcp) : home_(PrivateFolder("pulse")) {
  std::string folder = runtime.empty() ? home_ : runtime;
  std::vector<std::string> argv = {
      "pulseaudio",          "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--disallow-exit",
      "--use-pid-file=false"};
  if (tcp) {
    port_ = FreeLoopbackPort();
    // loaded before the Unix socket's module, so that it listens once that does
    argv.insert(argv.end(),
                {"-L", "module-native-protocol-tcp listen=127.0.0.1 auth-anonymous=1 port=" + std::to_string(port_)});
  }
  argv.insert(argv.end(), {"-L", "module-native-protocol-unix", "-L", "module-null-sink sink_name=out"});
  pid_ = StartServer(argv, {{"HOME", home_},
                            {"XDG_RUNTIME_DIR", folder},
                            {"PULSE_RUNTIME_PATH", folder + "/pulse"},
                            {"DISPLAY", ""},
                            {"WAYLAND_DISPLAY", ""}});
  if (WaitForSocket(pid_, folder + "/pulse/native")) socket_ = folder + "/pulse/native";
}

SoundServer::~SoundServer() {
  // A stopped process does not act on SIGTERM until it is continued, and the wait in EndServer
  // would block.
  if (stopped_) kill(pid_, SIGCONT);
  EndServer(pid_, SIGTERM);
}

void SoundServer::Kill() { EndServer(pid_, SIGKILL); }

void SoundServer::Stop() {
  kill(pid_, SIGSTOP);
  stopped_ = true;
}

void SoundServer::Continue() {
  kill(pid_, SIGCONT);
  stopped_ = false;
}

// Two levels up from the socket: "/run/x/pulse/native" gives "/run/x".
std::string SoundServer::runtime() const { return fs::path(socket_).parent_path().parent_path(); }

std::string SoundServer::List(const char* what) const {
  ChildOptions options;
  options.argv = {"pactl", "list", what};
  options.env = {{"PULSE_SERVER", "unix:" + socket_},
                 {"HOME", home_},
                 {"XDG_RUNTIME_DIR", home_},
                 {"DISPLAY", ""},
                 {"LC_ALL", "C"}};
  options.limit = Bound(kPactlBound);
  ChildResult result = RunChild(options);
  return result.status == 0 ? result.out : "";
}

std::vector<int16_t> SoundServer::Record(milliseconds length) const {
  const std::string format = " --raw --format=s16le --channels=1 --rate=" + std::to_string(kRecordRate);
  const long bytes = 2L * kRecordRate * length.count() / 1000;
  ChildOptions options;
  // an idle null sink hands its monitor on in bursts, long after the sound;
  // a silent stream of the recorder's own keeps it playing in real time
  options.argv = {"sh", "-c",
                  "pacat --playback" + format + " </dev/zero & silent=$!; parec -d out.monitor" + format +
                      " | head -c " + std::to_string(bytes) + "; kill $silent"};
  options.env = {{"PULSE_SERVER", address()}, {"HOME", home_}, {"XDG_RUNTIME_DIR", home_}, {"DISPLAY", ""}};
  options.limit = Bound(length + kPactlBound);
  ChildResult result = RunChild(options);
  std::vector<int16_t> samples(result.out.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = int16_t(uint8_t(result.out[2 * i]) | uint8_t(result.out[2 * i + 1]) << 8);
  return samples;
}

double ToneFrequency(const std::vector<int16_t>& samples, int rate) {
  int loudest = 0;
  for (int16_t sample : samples) loudest = std::max(loudest, std::abs(int(sample)));
  if (loudest < 100 || samples.empty()) return 0;
  // a rise counts once the sound has gone below a quarter of its loudest
  // and then above it, so that noise around the middle does not count
  const int quarter = loudest / 4;
  int rises = 0;
  bool low = false;
  for (int16_t sample : samples) {
    if (sample < -quarter) low = true;
    if (low && sample > quarter) {
      ++rises;
      low = false;
    }
  }
  return rises * double(rate) / samples.size();
}

// A failed pactl gives "", which counts as not playing.
bool SoundServer::Plays() const { return SinkInputs().find("Corked: no") != std::string::npos; }
