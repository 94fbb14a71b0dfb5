// The built player among a desktop's services, on a session bus of the
// test's own: it holds the desktop's idle off while a movie is seen, and the
// desktop's media controls pause, resume, seek and stop it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/harness.h"
#include "tests/private_bus.h"

namespace {

using std::chrono::milliseconds;

// The player publishes its controls once it plays; on a loaded machine,
// and sanitized, that takes a few seconds.
constexpr milliseconds kPublished{15000};
// A call of gdbus's takes milliseconds; this only keeps a hang from holding
// the test.
constexpr milliseconds kCall{10000};
// How long a pause is held, so that it shows in the run's length.
constexpr milliseconds kPause{2500};

const char kName[] = "org.mpris.MediaPlayer2.tolvenik";
const char kTaken[] = "Inhibit Tolvenik|Playing a movie\n";

// A bus of the test's own with a stand-in screen saver on it, and the
// test's own connection to it.
class Desktop {
 public:
  Desktop() : bus_(TestFolder() + "/bus") {
    if (bus_.address().empty()) return;
    // for the stand-in service, which finds its bus there
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    connection_ =
        g_dbus_connection_new_for_address_sync(bus_.address().c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    if (connection_)
      saver_ =
          std::make_unique<StandInScreenSaver>(connection_, "/org/freedesktop/ScreenSaver", "answer", TestFolder());
  }
  ~Desktop() {
    saver_.reset();
    if (connection_) g_object_unref(connection_);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  std::string Missing() const {
    if (!connection_) return "dbus-daemon does not start";
    if (!saver_->running()) return "the stand-in screen saver does not start";
    return "";
  }
  const std::string& address() const { return bus_.address(); }
  std::string calls() const { return saver_->calls(); }

  // The screen saver's calls once they are `calls`, or as they are when
  // they have not come to that within a bound: the player asks it while
  // the test goes on.
  std::string CallsOnceThey(const std::string& calls) const {
    auto end = std::chrono::steady_clock::now() + Bound(kCall);
    while (saver_->calls() != calls && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(milliseconds(20));
    return saver_->calls();
  }

  bool Published() {
    auto end = std::chrono::steady_clock::now() + Bound(kPublished);
    while (Owner(connection_, kName).empty()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
  }

  // Calls `method` of the player's controls, as a desktop's panel does.
  std::string Call(const std::string& method, const std::vector<std::string>& args = {}) const {
    ChildOptions options;
    options.argv = {"gdbus",    "call", "--session", "--dest", kName, "--object-path", "/org/mpris/MediaPlayer2",
                    "--method", method};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    options.limit = Bound(kCall);
    return RunChild(options).out;
  }
  // Calls `method` of the player's controls with `args` through the test's
  // own connection, as a program that seeks as fast as it can does; whether
  // the player answered.
  bool CallHere(const char* method, GVariant* args) const {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection_, kName, "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", method, args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, int(Bound(kCall).count()), nullptr, nullptr);
    return reply != nullptr;
  }
  std::string Status() const {
    return Call("org.freedesktop.DBus.Properties.Get", {"org.mpris.MediaPlayer2.Player", "PlaybackStatus"});
  }

 private:
  PrivateBus bus_;
  GDBusConnection* connection_ = nullptr;
  std::unique_ptr<StandInScreenSaver> saver_;
};

// A movie with video holds the idle off while it plays and not while it is
// paused; seeking past its end ends the run as its end does, and lets go.
TEST(DesktopControls, PauseResumeAndSeekAMovieWhoseIdleIsHeld) {
  if (TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  Desktop desktop;
  if (!desktop.Missing().empty()) GTEST_SKIP() << desktop.Missing();
  std::string held, paused, resumed, status;
  Case c = {{TestClips().long_movie}, 0, {}, {}, kLinux, {{"DBUS_SESSION_BUS_ADDRESS", desktop.address()}}};
  c.video = true;
  c.within = milliseconds(30000);  // of a 60 s clip
  Act act = [&](const Running& now) {
    if (now.video_windows.empty()) return false;
    EXPECT_TRUE(desktop.Published()) << "no media controls";
    held = desktop.CallsOnceThey(kTaken);
    desktop.Call("org.mpris.MediaPlayer2.Player.Pause");
    status = desktop.Status();
    paused = desktop.CallsOnceThey(std::string(kTaken) + "UnInhibit 1\n");
    desktop.Call("org.mpris.MediaPlayer2.Player.Play");
    resumed = desktop.CallsOnceThey(std::string(kTaken) + "UnInhibit 1\n" + kTaken);
    desktop.Call("org.mpris.MediaPlayer2.Player.Seek", {"3600000000"});
    return true;
  };
  PlayerRun run = Check(Target::kX, c, act);
  EXPECT_TRUE(run.acted);
  EXPECT_EQ(held, kTaken);
  EXPECT_NE(status.find("'Paused'"), std::string::npos) << status;
  EXPECT_EQ(paused, std::string(kTaken) + "UnInhibit 1\n");
  EXPECT_EQ(resumed, std::string(kTaken) + "UnInhibit 1\n" + kTaken);
  EXPECT_EQ(desktop.CallsOnceThey(std::string(kTaken) + "UnInhibit 1\n" + kTaken + "UnInhibit 2\n"),
            std::string(kTaken) + "UnInhibit 1\n" + kTaken + "UnInhibit 2\n");
}

// Seeks asked for faster than the player gets there each go from where
// the one before goes, not from the start or the end that the pipeline
// reads while it flushes; a seek however far past the end is the end (as
// MPRIS's Next is where there is no next movie: playback stops), however
// far before the start is the start.
TEST(DesktopControls, SeeksGoFromTheLastAskedForAndAsFarAsTheyAsk) {
  if (TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  // back and forth, each pair 3 s on and 3 s back
  constexpr int kSeekPairs = 150;
  constexpr gint64 kStep = 3000000;
  Desktop desktop;
  if (!desktop.Missing().empty()) GTEST_SKIP() << desktop.Missing();
  const struct {
    const char* name;
    std::vector<gint64> offsets;  // each a Seek, one after the other
    bool ends;
  } cases[] = {
      {"a burst back and forth", {}, false},
      {"the most a seek can ask", {G_MAXINT64}, true},
      {"ten thousand years on", {gint64(1e16)}, true},
      {"the most a seek back can ask", {G_MININT64}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<gint64> offsets = c.offsets;
    if (offsets.empty())
      for (int i = 0; i < kSeekPairs; ++i) offsets.insert(offsets.end(), {kStep, -kStep});
    bool taken = true;
    std::string status, position;
    // a 60 s clip, which ends within the bound only when a seek ends it
    Case play = {{TestClips().long_movie}, 0, {}, {}, kLinux, {{"DBUS_SESSION_BUS_ADDRESS", desktop.address()}}};
    play.within = milliseconds(20000);
    play.video = true;
    Act act = [&](const Running& now) {
      if (now.video_windows.empty()) return false;
      if (!desktop.Published()) {
        ADD_FAILURE() << "no media controls";
        return true;
      }
      for (gint64 offset : offsets)
        taken = desktop.Call("org.mpris.MediaPlayer2.Player.Seek", {"--", std::to_string(offset)}) == "()\n" && taken;
      if (c.ends) return true;
      status = desktop.Status();
      position = desktop.Call("org.freedesktop.DBus.Properties.Get", {"org.mpris.MediaPlayer2.Player", "Position"});
      desktop.Call("org.mpris.MediaPlayer2.Player.Stop");
      return true;
    };
    Check(Target::kX, play, act);
    if (c.ends) continue;
    EXPECT_TRUE(taken) << "the player went before the seeks were done";
    EXPECT_NE(status.find("'Playing'"), std::string::npos) << status;
    // where it started, a few seconds in, and not near the end
    const std::string kInt64 = "<int64 ";
    size_t at = position.find(kInt64);
    ASSERT_NE(at, std::string::npos) << position;
    EXPECT_LT(std::atoll(position.c_str() + at + kInt64.size()), 20000000) << position;
  }
}

// Sound alone holds nothing off; paused from the desktop it waits, and
// stopped from there the run ends. Its name and length are the desktop's to
// show.
TEST(DesktopControls, PauseAndStopSoundAlone) {
  Desktop desktop;
  if (!desktop.Missing().empty()) GTEST_SKIP() << desktop.Missing();
  std::string metadata;
  Case c = {{TestClips().sound_only}, 0, {}, kPause, kLinux, {{"DBUS_SESSION_BUS_ADDRESS", desktop.address()}}};
  Act act = [&](const Running&) {
    if (!desktop.Published()) {
      ADD_FAILURE() << "no media controls";
      return true;
    }
    desktop.Call("org.mpris.MediaPlayer2.Player.PlayPause");
    metadata = desktop.Call("org.freedesktop.DBus.Properties.Get", {"org.mpris.MediaPlayer2.Player", "Metadata"});
    std::this_thread::sleep_for(kPause);
    EXPECT_NE(desktop.Status().find("'Paused'"), std::string::npos);
    desktop.Call("org.mpris.MediaPlayer2.Player.Stop");
    return true;
  };
  PlayerRun run = Check(Target::kNone, c, act);
  EXPECT_TRUE(run.acted);
  EXPECT_NE(metadata.find("'xesam:title': <'sound.ogg'>"), std::string::npos) << metadata;
  const std::string kLength = "'mpris:length': <int64 ";
  size_t length = metadata.find(kLength);
  ASSERT_NE(length, std::string::npos) << metadata;
  EXPECT_NEAR(std::atof(metadata.c_str() + length + kLength.size()), 2e6, 5e4) << "2 s of sound";
  EXPECT_EQ(desktop.calls(), "");
}

// The desktop shows the file's own title, artist and album where its tags
// give them, else its name; a source that cannot seek (a FIFO) says so, and
// a seek the desktop asks of it is refused: the movie plays on to its end.
TEST(DesktopControls, ShowTheTagsAndWhetherTheSourceSeeks) {
  Desktop desktop;
  if (!desktop.Missing().empty()) GTEST_SKIP() << desktop.Missing();
  const std::string tagged = TestClips().folder + "/tagged.ogg";
  ASSERT_EQ(Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "libvorbis", "-metadata",
                    "title=Night Song", "-metadata", "artist=The Band", "-metadata", "album=First Light", tagged})
                .status,
            0);
  const std::string fifo = TestClips().folder + "/stream.ogg";
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::vector<std::string> shown;  // in the metadata
    const char* can_seek;
  } cases[] = {
      {tagged,
       {"'xesam:title': <'Night Song'>", "'xesam:artist': <['The Band']>", "'xesam:album': <'First Light'>"},
       "(<true>,)"},
      {TestClips().sound_only, {"'xesam:title': <'sound.ogg'>"}, "(<true>,)"},
      {fifo, {"'xesam:title': <'stream.ogg'>"}, "(<false>,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // the FIFO is fed the clip once the player opens it
    std::thread feeder;
    if (c.path == fifo)
      feeder = std::thread([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        std::string bytes = ReadAll(TestClips().sound_only);
        if (fd >= 0 && write(fd, bytes.data(), bytes.size()) < 0) ADD_FAILURE() << "the FIFO took nothing";
        if (fd >= 0) close(fd);
      });
    std::string metadata, can_seek;
    Case play = {{c.path}, 0, {}, milliseconds(1800), kLinux, {{"DBUS_SESSION_BUS_ADDRESS", desktop.address()}}};
    Act act = [&](const Running&) {
      if (!desktop.Published()) {
        ADD_FAILURE() << "no media controls";
        return true;
      }
      metadata = desktop.Call("org.freedesktop.DBus.Properties.Get", {"org.mpris.MediaPlayer2.Player", "Metadata"});
      can_seek = desktop.Call("org.freedesktop.DBus.Properties.Get", {"org.mpris.MediaPlayer2.Player", "CanSeek"});
      // near the end, as a panel's slider would: refused, or the end
      if (c.path == fifo)
        desktop.Call("org.mpris.MediaPlayer2.Player.SetPosition", {"/org/tolvenik/tolvenik/movie", "1900000"});
      return true;
    };
    Check(Target::kNone, play, act);
    if (feeder.joinable()) feeder.join();
    for (const std::string& shown : c.shown) EXPECT_NE(metadata.find(shown), std::string::npos) << metadata;
    EXPECT_EQ(can_seek, std::string(c.can_seek) + "\n");
  }
  unlink(fifo.c_str());
}

// The address the desktop shows is the URL's scheme, host and path: not
// the user's name and password, nor a token in its query.
TEST(DesktopControls, ShowTheAddressWithoutTheUserPartOrQuery) {
  Desktop desktop;
  if (!desktop.Missing().empty()) GTEST_SKIP() << desktop.Missing();
  // Matroska, read from start to end as it comes: Python's server takes no
  // byte ranges
  const std::string folder = TestClips().folder + "/served";
  mkdir(folder.c_str(), 0700);
  ASSERT_EQ(
      Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "libvorbis", folder + "/tone.mka"}).status,
      0);
  const std::string log = folder + "/server.log";
  int server = StartServer(
      {.argv = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", folder}, .log = log});
  ASSERT_GT(server, 0);
  // "Serving HTTP on 127.0.0.1 port 43211 ..."
  auto port_said = [&] {
    std::string said = ReadAll(log);
    size_t at = said.find("port ");
    return at == std::string::npos ? 0 : atoi(said.c_str() + at + 5);
  };
  auto end = std::chrono::steady_clock::now() + Bound(kCall);
  int port = 0;
  while ((port = port_said()) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(milliseconds(50));
  std::string metadata;
  if (port > 0) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    Case play = {{"http://alice:S3c@secret@" + host + "/tone.mka?token=secret#secret"},
                 0,
                 {},
                 milliseconds(1800),
                 kLinux,
                 {{"DBUS_SESSION_BUS_ADDRESS", desktop.address()}, {"http_proxy", ""}, {"no_proxy", ""}}};
    Act act = [&](const Running&) {
      if (!desktop.Published()) {
        ADD_FAILURE() << "no media controls";
        return true;
      }
      metadata = desktop.Call("org.freedesktop.DBus.Properties.Get", {"org.mpris.MediaPlayer2.Player", "Metadata"});
      return true;
    };
    Check(Target::kNone, play, act);
    EXPECT_NE(metadata.find("'xesam:url': <'http://" + host + "/tone.mka'>"), std::string::npos) << metadata;
    EXPECT_EQ(metadata.find("secret"), std::string::npos) << metadata;
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  ASSERT_GT(port, 0) << "Python's server does not start: " << ReadAll(log);
}

}  // namespace
