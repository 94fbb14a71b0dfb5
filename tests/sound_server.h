// Servers that the tests start themselves, each in a process group of its
// own under a scratch folder of the test process's own in /tmp (short
// enough for a socket's path): a PulseAudio server with a null sink, and
// what is needed to start others.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The name of what this test process leaves in /tmp, with its pid.
std::string OwnName();

// Whether `name` is what a test process that is gone left: one that was
// killed before it could clean up.
bool LeftByGoneRun(const std::string& name);

// A new folder of mode 700 under the scratch folder, which is removed at
// exit (or by the next run, when this one was killed).
std::string PrivateFolder(const std::string& name);

// Starts `argv` with `env` over the test's environment (an empty value
// unsets), quiet, in a process group of its own, killed when the test
// process dies.
pid_t StartServer(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

// Whether the server `pid` takes connections at the socket `path` within
// its bound to start; false when it has died.
bool WaitForSocket(pid_t pid, const std::string& path);

// Sends `signal` to the server's group and waits for it; `pid` becomes -1.
void EndServer(pid_t& pid, int signal);

// A port on 127.0.0.1 where nothing listens now: bound, then closed; 0
// when none can be had.
int FreeLoopbackPort();

// A PulseAudio server with a null sink, its socket in "pulse/" of
// `runtime` (a private folder when empty), started by the constructor and
// stopped by the destructor. socket() is "" when it cannot start.
class SoundServer {
 public:
  // With `tcp`, it also listens on a free port of 127.0.0.1, and address()
  // names that.
  explicit SoundServer(const std::string& runtime = "", bool tcp = false);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Takes the server away at once, as a crash would.
  void Kill();
  // From now on the server takes connections and answers none, as a hung one.
  void Stop();
  // Lets a stopped server go on, with the connections it took meanwhile.
  void Continue();
  const std::string& socket() const { return socket_; }
  // What PULSE_SERVER is set to for a client: the TCP port where it has one.
  std::string address() const { return port_ ? "tcp:127.0.0.1:" + std::to_string(port_) : "unix:" + socket_; }
  // The runtime folder, whose "pulse" subfolder holds the socket.
  std::string runtime() const;

  // What `pactl list sink-inputs` says of the clients playing into the
  // server, in the C locale; "" when it cannot tell.
  std::string SinkInputs() const { return List("sink-inputs"); }
  // And of the clients connected to it.
  std::string Clients() const { return List("clients"); }

  // Whether a client plays into the null sink now. pulsesink keeps a
  // corked stream of its own while the movie is opened, to learn the
  // formats the server takes; only an uncorked one plays.
  bool Plays() const;

  // What the null sink plays for `length`, recorded from its monitor as
  // 16-bit mono samples at kRecordRate; empty when it cannot be recorded.
  std::vector<int16_t> Record(std::chrono::milliseconds length) const;
  static constexpr int kRecordRate = 44100;

 private:
  std::string List(const char* what) const;

  std::string home_;
  std::string socket_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool stopped_ = false;
};

// The frequency of the tone in `samples` (at `rate` a second), from how
// often it rises through the middle; 0 when it is silent.
double ToneFrequency(const std::vector<int16_t>& samples, int rate);
