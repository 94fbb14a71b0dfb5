#include "linux/graph/terminal_keys.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <X11/keysym.h>

namespace {

// An arrow comes as ESC [ C, or ESC [ 1 ; 2 C with Shift, in one write of
// the terminal's; a lone ESC is Escape once this long has brought nothing
// more, as long as a sequence split by a slow link may take to arrive.
constexpr int kRestOfSequenceMs = 100;

// What the player does on a signal while it holds the terminal. Only
// signals whose handling was the default are taken over, and the ending
// ones end the process as the default would, once the terminal's modes are
// back: a player started with SIGHUP ignored (nohup) plays on.
enum class Does { kEnd, kStop, kContinue };
constexpr struct {
  int number;
  Does does;
} kSignals[] = {
    {SIGINT, Does::kEnd}, {SIGQUIT, Does::kEnd},  {SIGTERM, Does::kEnd},
    {SIGHUP, Does::kEnd}, {SIGTSTP, Does::kStop}, {SIGCONT, Does::kContinue},
};
constexpr size_t kSignalCount = std::size(kSignals);

// Whose the terminal is. kBusy is held while one thread changes it: a
// handler running on another thread waits for it, and the thread that
// holds it has these signals blocked, so it is never interrupted by one.
enum State { kFree, kGiven, kBusy, kTaken };

// The terminal's own modes and the signals' old handling, in the one
// place a signal handler can reach: the process has one terminal.
struct Held {
  std::atomic<int> state{kFree};
  int fd = -1;
  termios user{};
  struct sigaction handling {};
  struct sigaction before[kSignalCount] {};
  bool taken_over[kSignalCount]{};
};
static_assert(std::atomic<int>::is_always_lock_free, "the state is read and changed in signal handlers");
Held held;

int Lock() {
  for (;;) {
    int state = held.state.load();
    if (state != kBusy && held.state.compare_exchange_weak(state, kBusy)) return state;
  }
}

// Our signals, and those that would stop a background process for
// touching its terminal: a change made while the foreground goes elsewhere
// is not worth stopping the player for.
sigset_t Blocked() {
  sigset_t set;
  sigemptyset(&set);
  for (const auto& signal : kSignals) sigaddset(&set, signal.number);
  sigaddset(&set, SIGTTIN);
  sigaddset(&set, SIGTTOU);
  return set;
}

class BlockedHere {
 public:
  BlockedHere() {
    sigset_t set = Blocked();
    pthread_sigmask(SIG_BLOCK, &set, &before_);
  }
  ~BlockedHere() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_;
};

// Keys one at a time as they are typed, without echo; Ctrl-C and Ctrl-Z
// still signal.
termios KeysMode(termios mode) {
  mode.c_lflag &= ~(ICANON | ECHO | ECHONL);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

// Everything below runs in signal handlers too, and calls only
// async-signal-safe functions.

void TakeIfForeground() {
  int state = Lock();
  if (state == kGiven && tcgetpgrp(held.fd) == getpgrp() && tcgetattr(held.fd, &held.user) == 0) {
    termios keys = KeysMode(held.user);
    if (tcsetattr(held.fd, TCSANOW, &keys) == 0) state = kTaken;
  }
  held.state = state;
}

// Acts on the signal as its default does, here and now.
void AsByDefault(int number) {
  struct sigaction default_handling = {};
  default_handling.sa_handler = SIG_DFL;
  sigaction(number, &default_handling, nullptr);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, number);
  raise(number);
  pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
}

void OnSignal(int number) {
  int saved_errno = errno;
  size_t index = 0;
  while (kSignals[index].number != number) ++index;
  if (kSignals[index].does == Does::kContinue) {
    TakeIfForeground();
  } else {
    // held through the stop, so that nothing takes the terminal meanwhile;
    // for good when the process ends
    int state = Lock();
    if (state == kTaken) tcsetattr(held.fd, TCSANOW, &held.user);
    AsByDefault(number);
    // continued (or never stopped, in an orphaned process group)
    if (state != kFree) sigaction(number, &held.handling, nullptr);
    held.state = state == kTaken ? kGiven : state;
    TakeIfForeground();
  }
  errno = saved_errno;
}

// The keys of a terminal as the window's keys name them (X keysyms):
// what a key types is its keysym in Latin-1, and a capital letter is its
// key with Shift.
struct TypedKey {
  unsigned keysym;
  unsigned typed;
  bool shift;
};

TypedKey Typed(unsigned char byte) {
  if (byte >= 'A' && byte <= 'Z') return {unsigned(byte - 'A' + 'a'), byte, true};
  return {byte, byte, false};
}

// The length of the key at the start of `bytes`, with the key when it is
// one the window knows too; 0 while `bytes` may be a sequence cut short,
// and more may come.
size_t NextKey(std::string_view bytes, bool more_may_come, std::optional<TypedKey>& key) {
  key.reset();
  if (bytes[0] != '\x1b') {
    key = Typed(bytes[0]);
    return 1;
  }
  if (bytes.size() == 1 && more_may_come) return 0;
  if (bytes.size() == 1 || bytes[1] == '\x1b') {
    key = TypedKey{XK_Escape, XK_Escape, false};
    return 1;
  }
  if (bytes[1] != '[' && bytes[1] != 'O') {
    // Alt with a key, which the window takes as the key
    key = Typed(bytes[1]);
    return 2;
  }
  // ESC [ or ESC O, parameters, a final byte
  size_t end = 2;
  while (end < bytes.size() && bytes[end] >= 0x20 && bytes[end] <= 0x3f) ++end;
  if (end == bytes.size()) return more_may_come ? 0 : end;
  std::string parameters(bytes.substr(2, end - 2));
  size_t semicolon = parameters.find(';');
  // the modifiers' number is 1 and a bit for each: 1 for Shift
  int modifiers = semicolon == std::string::npos ? 1 : std::atoi(parameters.c_str() + semicolon + 1);
  bool shift = modifiers > 1 && ((modifiers - 1) & 1);
  constexpr struct {
    char final;
    unsigned keysym;
  } kArrows[] = {{'A', XK_Up}, {'B', XK_Down}, {'C', XK_Right}, {'D', XK_Left}};
  for (const auto& arrow : kArrows)
    if (bytes[end] == arrow.final) key = TypedKey{arrow.keysym, arrow.keysym, shift};
  return end + 1;
}

}  // namespace

std::unique_ptr<TerminalKeys> TerminalKeys::Open() {
  // only the controlling terminal has a foreground to be in; from the
  // background, asking which group it is is allowed
  if (!isatty(0) || tcgetpgrp(0) < 0) return nullptr;
  // a description of our own, so that not blocking on it is not the
  // shell's business after the player has gone
  int terminal = open("/dev/tty", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) return nullptr;
  int watch = epoll_create1(EPOLL_CLOEXEC);
  termios mode;
  BlockedHere blocked;
  int free = kFree;
  if (watch < 0 || tcgetattr(terminal, &mode) != 0 || !held.state.compare_exchange_strong(free, kBusy)) {
    if (watch >= 0) close(watch);
    close(terminal);
    return nullptr;
  }
  held.fd = terminal;
  held.handling = {};
  held.handling.sa_handler = OnSignal;
  held.handling.sa_mask = Blocked();
  held.handling.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kSignals[i].number, nullptr, &held.before[i]);
    held.taken_over[i] = !(held.before[i].sa_flags & SA_SIGINFO) && held.before[i].sa_handler == SIG_DFL;
    if (held.taken_over[i]) sigaction(kSignals[i].number, &held.handling, nullptr);
  }
  held.state = kGiven;
  TakeIfForeground();
  return std::unique_ptr<TerminalKeys>(new TerminalKeys(terminal, watch));
}

TerminalKeys::~TerminalKeys() {
  BlockedHere blocked;
  if (Lock() == kTaken) tcsetattr(terminal_, TCSANOW, &held.user);
  for (size_t i = 0; i < kSignalCount; ++i)
    if (held.taken_over[i]) sigaction(kSignals[i].number, &held.before[i], nullptr);
  held.fd = -1;
  held.state = kFree;
  close(watch_);
  close(terminal_);
}

void TerminalKeys::TakeEvents(std::vector<Command>& commands) {
  // a job brought to the foreground while it runs is not continued
  if (held.state == kGiven) {
    BlockedHere blocked;
    TakeIfForeground();
  }
  // the wait sleeps on the set, which holds the terminal only while it is
  // ours: typed keys that are not for us would wake it for good
  bool ours = held.state == kTaken && !hung_up_;
  if (ours != watching_) {
    epoll_event event = {};
    event.events = EPOLLIN;
    epoll_ctl(watch_, ours ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, terminal_, &event);
    watching_ = ours;
  }
  if (!ours) return;
  std::string bytes;
  BlockedHere blocked;  // a read from the background fails rather than stops
  for (bool waited = false;;) {
    char buffer[256];
    ssize_t got = read(terminal_, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, size_t(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) hung_up_ = true;
    std::optional<TypedKey> last;
    bool cut_short = !bytes.empty() && !waited && bytes.find('\x1b') != std::string::npos &&
                     NextKey(std::string_view(bytes).substr(bytes.rfind('\x1b')), true, last) == 0;
    if (!cut_short || hung_up_) break;
    waited = true;
    pollfd more = {terminal_, POLLIN, 0};
    poll(&more, 1, kRestOfSequenceMs);
  }
  std::string_view rest = bytes;
  while (!rest.empty()) {
    std::optional<TypedKey> key;
    size_t length = NextKey(rest, false, key);
    Command command;
    // a terminal has no full screen
    if (key && CommandForKey(key->keysym, key->typed, key->shift, command) && command != Command::kToggleFullScreen)
      commands.push_back(command);
    rest.remove_prefix(length);
  }
  if (hung_up_) {
    epoll_ctl(watch_, EPOLL_CTL_DEL, terminal_, nullptr);
    watching_ = false;
  }
}
