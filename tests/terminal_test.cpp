// The player run from a terminal: a pseudo-terminal of the test's own,
// with a stand-in for an interactive shell as its session leader, which
// runs the player as a job in a process group of its own, in the
// foreground or in the background, and moves it as `fg` and `bg` do. Keys
// are typed on the terminal's master side and the terminal's modes are
// read there before, while and after the player runs.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/harness.h"

namespace {

using std::chrono::milliseconds;

// A clip of sound alone this long, so that a key that ends the run ends it
// well before the clip would.
constexpr milliseconds kLongSound{30000};
// How long a pause held in a 2 s clip, which the run then outlasts.
constexpr milliseconds kPause{4000};
// A run longer than this hangs: the longest plays a 60 s movie until a key
// ends it.
constexpr milliseconds kRunBound{60000};
// How long the player is given to take the terminal, or to stop on
// Ctrl-Z: it starts GStreamer and prerolls first.
constexpr milliseconds kStepWait{20000};

const std::string& LongSound() {
  static const std::string path = [] {
    gst_init(nullptr, nullptr);
    std::string made = TestClips().folder + "/long sound.ogg";
    std::string blocks = std::to_string(kLongSound.count() * 10 / 1000);  // of 4410 samples
    return Encode("audiotestsrc num-buffers=" + blocks +
                  " samplesperbuffer=4410 ! audio/x-raw,rate=44100 ! vorbisenc ! oggmux ! filesink location=\"" + made +
                  "\"")
                   .empty()
               ? made
               : std::string();
  }();
  return path;
}

// What the player's stdin is.
enum class Input { kTerminal, kNull, kPipe };

// What the test does while the player runs, one after the other.
struct Step {
  enum Kind {
    kTaken,    // wait until the player has taken the terminal: no echo, not canonical
    kWindow,   // wait until its video window shows
    kType,     // write `bytes` to the player's stdin (the terminal, or the pipe)
    kSignal,   // send it `signal`
    kStopped,  // wait until it is stopped, and see its modes given back
    kFg,       // as `fg`: the job in the foreground, continued when stopped
    kBg,       // as `bg`: continued in the background; the modes are then never changed
    kHold,     // let `hold` pass
  } kind;
  std::string bytes = "";
  int signal = 0;
  milliseconds hold{0};
};
Step Taken() { return {Step::kTaken}; }
Step Type(std::string bytes) { return {Step::kType, bytes}; }
Step Signal(int signal) { return {Step::kSignal, "", signal}; }
Step Hold(milliseconds hold) { return {Step::kHold, "", 0, hold}; }

struct TerminalCase {
  const char* name;
  std::string clip;
  std::vector<Step> steps = {};
  int status = 0;  // 128 + the signal that ended it
  Input input = Input::kTerminal;
  bool background = false;  // started as with `&`
  bool takes = true;        // false: the terminal's modes never change
  bool window = false;      // on the tests' X server
  milliseconds lasts{0};    // at least
  milliseconds ends_before{0};
};

bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

std::string Flags(const termios& mode) {
  return "lflag " + std::to_string(mode.c_lflag) + " iflag " + std::to_string(mode.c_iflag) + " VMIN " +
         std::to_string(mode.c_cc[VMIN]);
}

termios ModesOf(int terminal) {
  termios mode = {};
  tcgetattr(terminal, &mode);
  return mode;
}

// Whether process `pid` is stopped, as /proc tells it.
bool IsStopped(int pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

// The shell's side, in the forked child, so only async-signal-safe calls:
// leads a session on the terminal, starts the player in a group of its own,
// tells the test its pid, obeys 'f' and 'b' on `orders` (continuing the
// job only when it is stopped, as shells do), and tells the player's wait
// status when it has ended.
[[noreturn]] void Shell(int terminal, int input, int out, int err, int orders, int report, bool foreground, char** argv,
                        char** env) {
  setsid();
  ioctl(terminal, TIOCSCTTY, 0);
  // a shell takes the terminal back while its job is stopped
  signal(SIGTTOU, SIG_IGN);
  pid_t player = fork();
  if (player == 0) {
    setpgid(0, 0);
    if (foreground) tcsetpgrp(terminal, getpid());
    signal(SIGTTOU, SIG_DFL);
    dup2(input, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[0], argv, env);
    _exit(127);
  }
  setpgid(player, player);
  if (foreground) tcsetpgrp(terminal, player);
  write(report, &player, sizeof player);
  for (bool stopped = false;;) {
    int status;
    if (waitpid(player, &status, WNOHANG | WUNTRACED) == player) {
      stopped = WIFSTOPPED(status);
      if (!stopped) {
        write(report, &status, sizeof status);
        _exit(0);
      }
    }
    pollfd order = {orders, POLLIN, 0};
    char what;
    if (poll(&order, 1, 50) == 1 && read(orders, &what, 1) == 1) {
      tcsetpgrp(terminal, what == 'f' ? player : getpgrp());
      if (stopped) kill(-player, SIGCONT);
      stopped = false;
    }
  }
}

struct TerminalRun {
  ChildResult result;
  std::string echoed;  // what the terminal showed
};

TerminalRun RunOnTerminal(const TerminalCase& c, const termios& asked) {
  TerminalRun run;
  int master, terminal;
  EXPECT_EQ(openpty(&master, &terminal, nullptr, &asked, nullptr), 0);
  // as the terminal keeps them
  const termios modes = ModesOf(master);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(terminal, F_SETFD, FD_CLOEXEC);
  int out[2], err[2], orders[2], report[2], pipe_in[2];
  for (int* ends : {out, err, orders, report, pipe_in}) EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int input = c.input == Input::kTerminal ? terminal : c.input == Input::kNull ? null : pipe_in[0];
  std::map<std::string, std::string> changes = BaseEnv(c.window ? Target::kX : Target::kNone);
  std::vector<std::string> args = {TOLVENIK_PLAYER, c.clip}, vars = EnvironmentWith(changes);
  std::vector<char*> argv, env;
  for (std::string& arg : args) argv.push_back(arg.data());
  for (std::string& var : vars) env.push_back(var.data());
  argv.push_back(nullptr);
  env.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t shell = fork();
  if (shell == 0) Shell(terminal, input, out[1], err[1], orders[0], report[1], !c.background, argv.data(), env.data());
  for (int end : {out[1], err[1], orders[0], report[1], pipe_in[0], null}) close(end);
  int player = -1;
  EXPECT_EQ(read(report[0], &player, sizeof player), ssize_t(sizeof player));
  for (int fd : {out[0], err[0], master, report[0]}) fcntl(fd, F_SETFL, O_NONBLOCK);

  auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  bool untouched = !c.takes || c.background;
  size_t step = 0;
  auto step_start = elapsed();
  int status = -1;
  while (status == -1) {
    pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {master, POLLIN, 0}, {report[0], POLLIN, 0}};
    poll(fds, 4, 50);
    for (auto [fd, into] : {std::pair{out[0], &run.result.out}, {err[0], &run.result.err}, {master, &run.echoed}}) {
      char buffer[4096];
      for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) into->append(buffer, size_t(got));
    }
    if (read(report[0], &status, sizeof status) != ssize_t(sizeof status)) status = -1;
    if (status != -1) break;
    termios now = ModesOf(master);
    if (untouched) {
      EXPECT_TRUE(SameModes(now, modes)) << c.name << ": changed to " << Flags(now);
    }
    if (elapsed() > Bound(kRunBound)) {
      run.result.timed_out = true;
      kill(-player, SIGKILL);
      kill(-player, SIGCONT);
      continue;
    }
    if (step == c.steps.size()) continue;
    const Step& s = c.steps[step];
    bool done = true;
    switch (s.kind) {
      case Step::kTaken:
        done = !(now.c_lflag & (ECHO | ICANON));
        break;
      case Step::kWindow:
        done = !FindVideoWindows(changes["DISPLAY"], player).empty();
        break;
      case Step::kType: {
        int to = c.input == Input::kPipe ? pipe_in[1] : master;
        EXPECT_EQ(write(to, s.bytes.data(), s.bytes.size()), ssize_t(s.bytes.size()));
        break;
      }
      case Step::kSignal:
        kill(player, s.signal);
        break;
      case Step::kStopped:
        done = IsStopped(player);
        if (done) {
          EXPECT_TRUE(SameModes(ModesOf(master), modes)) << c.name << ": stopped with " << Flags(now);
        }
        break;
      case Step::kFg:
      case Step::kBg:
        EXPECT_EQ(write(orders[1], s.kind == Step::kFg ? "f" : "b", 1), 1);
        untouched = s.kind == Step::kBg || !c.takes;
        break;
      case Step::kHold:
        done = elapsed() - step_start >= s.hold;
        break;
    }
    if (!done && elapsed() - step_start > Bound(kStepWait)) {
      ADD_FAILURE() << c.name << ": step " << step << " did not come about; the terminal has " << Flags(now);
      done = true;
    }
    if (done) {
      ++step;
      step_start = elapsed();
    }
  }
  run.result.took = std::chrono::duration_cast<milliseconds>(elapsed());
  run.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  EXPECT_EQ(step, c.steps.size()) << c.name << ": ended before all its steps";
  EXPECT_TRUE(SameModes(ModesOf(master), modes)) << c.name << ": left with " << Flags(ModesOf(master));
  waitpid(shell, nullptr, 0);
  for (int fd : {out[0], err[0], orders[1], report[0], pipe_in[1], master, terminal}) close(fd);
  return run;
}

TEST(Terminal, TakesTheWindowsKeysAndGivesItsModesBackOnEveryWayOut) {
  if (LongSound().empty()) GTEST_SKIP() << "the clip cannot be made";
  const std::string sound = TestClips().sound_only;  // 2 s
  const TerminalCase cases[] = {
      {.name = "to its end", .clip = sound, .steps = {Taken()}, .lasts = milliseconds(1500)},
      {.name = "q", .clip = LongSound(), .steps = {Taken(), Type("q")}, .ends_before = kLongSound},
      {.name = "Escape alone", .clip = LongSound(), .steps = {Taken(), Type("\x1b")}, .ends_before = kLongSound},
      // a minute on from the start is past the end
      {.name = "Shift+Right", .clip = LongSound(), .steps = {Taken(), Type("\x1b[1;2C")}, .ends_before = kLongSound},
      // seven steps of 5 s, typed at once
      {.name = "Right seven times",
       .clip = LongSound(),
       .steps = {Taken(), Type("\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C")},
       .ends_before = kLongSound},
      {.name = "space pauses",
       .clip = sound,
       .steps = {Taken(), Type(" "), Hold(kPause), Type(" ")},
       .lasts = milliseconds(2000) + kPause - milliseconds(500)},
      // typed, so the terminal still signals
      {.name = "Ctrl-C", .clip = LongSound(), .steps = {Taken(), Type("\x03")}, .status = 128 + SIGINT},
      {.name = "SIGTERM", .clip = LongSound(), .steps = {Taken(), Signal(SIGTERM)}, .status = 128 + SIGTERM},
      {.name = "SIGHUP", .clip = LongSound(), .steps = {Taken(), Signal(SIGHUP)}, .status = 128 + SIGHUP},
      {.name = "Ctrl-Z, fg",
       .clip = LongSound(),
       .steps = {Taken(), Type("\x1a"), {Step::kStopped}, {Step::kFg}, Taken(), Type("q")},
       .ends_before = kLongSound},
      {.name = "Ctrl-Z, bg", .clip = sound, .steps = {Taken(), Type("\x1a"), {Step::kStopped}, {Step::kBg}}},
      // its keys are the shell's: the q is never read
      {.name = "in the background",
       .clip = sound,
       .steps = {Type("q")},
       .background = true,
       .takes = false,
       .lasts = milliseconds(1500)},
      {.name = "in the background, then fg",
       .clip = LongSound(),
       .steps = {Hold(milliseconds(1000)), {Step::kFg}, Taken(), Type("q")},
       .background = true,
       .ends_before = kLongSound},
      {.name = "stdin /dev/null",
       .clip = sound,
       .steps = {Type("q")},
       .input = Input::kNull,
       .takes = false,
       .lasts = milliseconds(1500)},
      {.name = "stdin a pipe",
       .clip = sound,
       .steps = {Type("q")},
       .input = Input::kPipe,
       .takes = false,
       .lasts = milliseconds(1500)},
      {.name = "with a window",
       .clip = TestClips().long_movie,
       .steps = {{Step::kWindow}, Taken(), Type("q")},
       .window = true,
       .ends_before = milliseconds(60000)},
  };
  // the modes a user may have set, odd enough that modes made anew would
  // differ: canonical with echo, and a few flags and bytes of their own
  termios modes = {};
  cfmakeraw(&modes);
  modes.c_iflag = ICRNL | IXON | IXANY | IUTF8;
  modes.c_oflag = OPOST | ONLCR;
  modes.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
  modes.c_cc[VINTR] = 3;
  modes.c_cc[VSUSP] = 26;
  modes.c_cc[VEOF] = 4;
  modes.c_cc[VMIN] = 3;
  modes.c_cc[VTIME] = 7;
  for (const TerminalCase& c : cases) {
    TerminalRun run = RunOnTerminal(c, modes);
    EXPECT_FALSE(run.result.timed_out) << c.name;
    EXPECT_EQ(run.result.status, c.status) << c.name;
    EXPECT_EQ(run.result.err, FileLine(c.clip)) << c.name;
    EXPECT_EQ(run.result.out, "") << c.name;
    // nothing typed is echoed while the terminal is the player's
    if (c.takes) {
      EXPECT_EQ(run.echoed, "") << c.name;
    }
    if (c.lasts.count()) {
      EXPECT_GE(run.result.took, c.lasts) << c.name;
    }
    if (c.ends_before.count()) {
      EXPECT_LT(run.result.took, c.ends_before) << c.name;
    }
  }
}

}  // namespace
