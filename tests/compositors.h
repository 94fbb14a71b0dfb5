// Wayland compositors of the tests' own, each headless, on a runtime
// folder of its own under /tmp, started by its constructor and stopped by
// its destructor, and gone with the thread that started it should the test
// die first: sway 1.7 (as nobody, which it needs; keys through a virtual
// keyboard, wtype), mutter 43 (keys through its remote desktop), KWin 5.27
// and weston 10. Like PrivateXServer, each has
// the display "" when it cannot start, so that a test skips saying why.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/private_bus.h"

class Compositor {
 public:
  virtual ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // WAYLAND_DISPLAY for a client: the socket's path, which a client finds
  // whatever its XDG_RUNTIME_DIR; "" when the compositor did not start.
  const std::string& display() const { return display_; }
  // The socket's name within runtime(), for a client given that folder.
  std::string name() const;
  const std::string& runtime() const { return runtime_; }
  pid_t pid() const { return pid_; }
  // Takes the compositor away at once, as a crash would.
  void Kill();

 protected:
  explicit Compositor(const std::string& kind);
  // Runs `argv` with `env` alone as its environment, as `uid` (-1: as the
  // test), and waits for a socket named `socket` (or, when empty, the first
  // "wayland-*") in the runtime folder.
  void Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int uid,
             const std::string& socket);
  // Ends it, with SIGTERM and, when it does not end within 5 s, SIGKILL:
  // for a compositor that needs what its class holds until it has ended.
  void Stop();

 private:
  std::string runtime_;
  std::string display_;
  pid_t pid_ = -1;
};

// What sway says of a window, in `swaymsg -t get_tree`.
struct SwayWindow {
  std::string title;  // "name"
  std::string app_id;
  bool fullscreen = false;                    // "fullscreen_mode" not 0
  std::string idle_inhibitor;                 // "idle_inhibitors"."application": "none", "enabled", ...
  int width = 0, height = 0;                  // "rect": where sway puts it, decorations and all
  int content_width = 0, content_height = 0;  // "window_rect": the window's own part
  int content_x = 0, content_y = 0;           // where that part is on the output
  bool floating = false;
  // The window with all sway draws around it, on the layout of the outputs:
  // "rect" with the title bar ("deco_rect"), which sway puts above it.
  int frame_x = 0, frame_y = 0, frame_width = 0, frame_height = 0;
};

class Sway final : public Compositor {
 public:
  // With one 1920x1080 output, and `config` after the tests' own lines.
  explicit Sway(const std::string& config = "");
  // The window of process `pid`, when sway has one mapped.
  std::optional<SwayWindow> WindowOf(int pid) const;
  // Types `keys` (wtype's arguments) into the focused window, after giving
  // the new virtual keyboard a second to be seen.
  bool Type(const std::vector<std::string>& keys) const;
  // Asks the window of `pid` to close, as its close button does.
  bool Close(int pid) const;
  // Runs a sway command ("create_output", "focus output HEADLESS-2");
  // whether sway did.
  bool Run(const std::string& command) const;
  // Clicks the first button `clicks` times, `apart` milliseconds apart (as
  // the events' times say), at (x, y) of the output, with a pointer of the
  // test's own: headless sway's seat has none.
  bool Click(int x, int y, int clicks, int apart) const;
  // What the output shows of the window's own part, as 0xRRGGBB row by
  // row (grim's screenshot), and its size; none when it cannot be taken.
  std::vector<unsigned long> Pixels(const SwayWindow& window, int& width, int& height) const;

 private:
  std::string Message(const std::vector<std::string>& args) const;
};

class Mutter final : public Compositor {
 public:
  // With a 1920x1080 virtual monitor, on a D-Bus session of its own.
  Mutter();
  ~Mutter() override;
  // Presses and releases each key (an X keysym) in turn in the focused
  // window, through a remote desktop session of mutter's; whether mutter
  // took them all. mutter's seat has a keyboard only from the session's
  // first key on, which a window that has not yet asked for its keyboard
  // misses: press a key that does nothing first (Shift) and wait for the
  // window's keyboard to enter it.
  bool Press(const std::vector<unsigned>& keysyms);

 private:
  PrivateBus bus_;
  GDBusConnection* keyboard_ = nullptr;  // the remote desktop session's, once there is one
  std::string keyboard_session_;         // its path
};

class KWin final : public Compositor {
 public:
  // With a 1920x1080 virtual output, on a D-Bus session of its own, its
  // Breeze decorations drawn around windows.
  KWin();
  ~KWin() override;
  // Where KWin puts the window of process `pid`, frame and all, as its
  // scripting sees it; nullopt when it has none mapped.
  struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Frame> FrameOf(int pid) const;

 private:
  PrivateBus bus_;
  mutable int scripts_ = 0;  // loaded, each under a name of its own
};

class Weston final : public Compositor {
 public:
  // With one 1920x1080 output, no seat and no decorations.
  Weston();
};
