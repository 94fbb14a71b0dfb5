// The player's pieces on the desktop's session bus, against a private
// dbus-daemon started by the test: the connection, the screen saver's hold
// through a stand-in service, and the media controls as other programs on
// the bus (gdbus, a watching connection) see and drive them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "linux/common/session_bus.h"
#include "linux/graph/media_controls.h"
#include "linux/graph/screen_saver.h"
#include "tests/child_process.h"
#include "tests/private_bus.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A call of gdbus's, or a signal on its way, arrives within milliseconds;
// this only keeps a hang from holding the test.
constexpr milliseconds kClient{10000};
// The player's own bounds on the bus are under a second, and it gives up
// on a silent bus within them; past this it has hung.
constexpr milliseconds kGivesUp{5000};

const char kMovieTrack[] = "/org/tolvenik/tolvenik/movie";
const char kPath[] = "/org/mpris/MediaPlayer2";
const char kRoot[] = "org.mpris.MediaPlayer2";
const char kPlayer[] = "org.mpris.MediaPlayer2.Player";

// A folder of the test's own under TestFolder(), new for each use.
std::string NewFolder(const std::string& name) {
  static int made = 0;
  std::string path = TestFolder() + "/" + name + std::to_string(++made);
  fs::create_directories(path);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Sets or (with nullopt) unsets variables of this process, and puts them
// back as they were when it goes.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* was = getenv(name.c_str());
      before_[name] = was ? std::optional<std::string>(was) : std::nullopt;
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : before_) Set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> before_;
};

using Connection = std::unique_ptr<GDBusConnection, decltype(&g_object_unref)>;

Connection Connect() { return Connection(ConnectSessionBus(), g_object_unref); }

// The pids of this process's children, from /proc.
std::vector<int> Children() {
  std::vector<int> pids;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadAll(entry.path() / "stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    int ppid = 0;
    if (sscanf(stat.c_str() + end + 1, " %*c %d", &ppid) == 1 && ppid == getpid())
      pids.push_back(std::atoi(pid.c_str()));
  }
  return pids;
}

size_t Threads() {
  std::error_code error;
  auto tasks = fs::directory_iterator("/proc/self/task", error);
  return size_t(std::distance(fs::begin(tasks), fs::end(tasks)));
}

// The environment's bus, for every test that needs one: a private daemon
// named in DBUS_SESSION_BUS_ADDRESS.
class OnBus : public testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<PrivateBus>(NewFolder("bus") + "/socket");
    if (bus_->address().empty()) GTEST_SKIP() << "dbus-daemon does not start";
    env_ = std::make_unique<ScopedEnv>(
        std::map<std::string, std::optional<std::string>>{{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
  }
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ScopedEnv> env_;
};

// --- The connection ---

// Whatever the environment, without a bus named there is no connection,
// and nothing is started for it: no thread, no process, and no dbus-launch
// (a stand-in on PATH, with a display named, as GIO would need to run one).
TEST(SessionBus, NoneNamedIsNoneAndStartsNothing) {
  std::string launcher = NewFolder("launcher");
  std::string launched = launcher + "/launched";
  std::ofstream(launcher + "/dbus-launch") << "#!/bin/sh\ntouch '" << launched << "'\nexit 1\n";
  fs::permissions(launcher + "/dbus-launch", fs::perms::owner_all);
  std::string empty_runtime = NewFolder("runtime");
  std::string file_runtime = NewFolder("runtime");
  std::ofstream(file_runtime + "/bus") << "not a socket\n";
  struct Row {
    const char* why;
    std::optional<std::string> address, runtime;
  } rows[] = {
      {"nothing set", std::nullopt, std::nullopt},
      {"an empty address", "", std::nullopt},
      {"a runtime folder without a bus", std::nullopt, empty_runtime},
      {"a runtime folder whose bus is a file", std::nullopt, file_runtime},
      {"an address that would start a bus", "autolaunch:", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", row.address},
                   {"XDG_RUNTIME_DIR", row.runtime},
                   {"DISPLAY", ":99"},
                   {"PATH", launcher + ":" + getenv("PATH")}});
    std::vector<int> children = Children();
    size_t threads = Threads();
    EXPECT_EQ(Connect(), nullptr);
    EXPECT_EQ(Children(), children);
    EXPECT_LE(Threads(), threads);
    EXPECT_FALSE(fs::exists(launched));
  }
}

// The bus named by its address, or found at the runtime folder's socket.
TEST(SessionBus, ConnectsToTheBusTheEnvironmentNames) {
  std::string runtime = NewFolder("runtime");
  PrivateBus bus(runtime + "/bus");
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon does not start";
  struct Row {
    const char* why;
    std::optional<std::string> address, runtime;
  } rows[] = {
      {"its address", bus.address(), std::nullopt},
      {"the runtime folder's socket", std::nullopt, runtime},
      {"an address after one that would start a bus", "autolaunch:;" + bus.address(), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", row.address}, {"XDG_RUNTIME_DIR", row.runtime}});
    Connection connection = Connect();
    ASSERT_NE(connection, nullptr);
    EXPECT_NE(g_dbus_connection_get_unique_name(connection.get()), nullptr);
    EXPECT_FALSE(g_dbus_connection_get_exit_on_close(connection.get()));
  }
}

// A socket that takes the connection and never says a word: the player
// goes on without a bus rather than wait.
TEST(SessionBus, ASilentBusIsNone) {
  std::string runtime = NewFolder("runtime");
  std::string path = runtime + "/bus";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  struct Row {
    const char* why;
    std::optional<std::string> address, runtime;
  } rows[] = {
      {"named by its address", "unix:path=" + path, std::nullopt},
      {"at the runtime folder", std::nullopt, runtime},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", row.address}, {"XDG_RUNTIME_DIR", row.runtime}});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Connect(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, Bound(kGivesUp));
  }
  close(listener);
}

// --- The screen saver ---

using ScreenSaverOnBus = OnBus;

// The hold taken once however often asked, given back, taken again, and
// given back as the player goes; wherever the desktop serves it. From a
// service that never answers it is asked once.
TEST_F(ScreenSaverOnBus, HoldsTheIdleOffOncePerHold) {
  const std::string kTaken = "Inhibit Tolvenik|Playing a movie\n";
  struct Row {
    const char* path;
    const char* mode;
    std::string calls;
  } rows[] = {
      {"/org/freedesktop/ScreenSaver", "answer", kTaken + "UnInhibit 1\n" + kTaken + "UnInhibit 2\n"},
      {"/ScreenSaver", "answer", kTaken + "UnInhibit 1\n" + kTaken + "UnInhibit 2\n"},
      {"/org/freedesktop/ScreenSaver", "silent", kTaken},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " + row.mode);
    Connection bus = Connect();
    ASSERT_NE(bus, nullptr);
    StandInScreenSaver service(bus.get(), row.path, row.mode, NewFolder("saver"));
    if (!service.running()) GTEST_SKIP() << "the stand-in service does not start (python3-dbus, python3-gi)";
    {
      ScreenSaver saver(bus.get());
      saver.Hold(true);
      saver.Hold(true);
      saver.Hold(false);
      saver.Hold(true);
    }
    EXPECT_EQ(service.calls(), row.calls);
  }
}

// No service on the bus, or no bus: nothing held, and no wait.
TEST_F(ScreenSaverOnBus, WithoutTheServiceHoldsNothing) {
  Connection bus = Connect();
  ASSERT_NE(bus, nullptr);
  for (GDBusConnection* on : {bus.get(), static_cast<GDBusConnection*>(nullptr)}) {
    auto start = std::chrono::steady_clock::now();
    ScreenSaver saver(on);
    saver.Hold(true);
    saver.Hold(false);
    saver.Hold(true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, Bound(kGivesUp));
  }
}

// --- The media controls ---

// The player as the test drives it; each call written down.
class FakePlayer : public MediaPlayer {
 public:
  void Do(Command command) override {
    if (command == Command::kTogglePause) {
      calls.push_back("toggle");
      paused = !paused;
    } else {
      calls.push_back(command == Command::kClose ? "close" : "another command");
    }
  }
  void SetPaused(bool pause) override {
    calls.push_back(pause ? "pause" : "play");
    paused = pause;
  }
  bool Paused() const override { return paused; }
  void SeekTo(gint64 position_us) override { calls.push_back("seek " + std::to_string(position_us)); }
  gint64 Position() const override { return position; }
  double Volume() const override { return volume; }
  void SetVolume(double to) override {
    calls.push_back("volume " + std::to_string(to));
    volume = to;
  }

  std::vector<std::string> calls;
  bool paused = false;
  gint64 position = 5000000;
  double volume = 0.5;
};

MovieInfo Movie() {
  return {.title = "A movie",
          .url = "file:///movies/a%20movie.mp4",
          .length_us = 12000000,
          .artist = "Someone",
          .album = "Some films"};
}

// Runs everything waiting on the thread-default context, as the graph does
// while it waits.
void Pump() {
  while (g_main_context_iteration(g_main_context_get_thread_default(), FALSE)) {
  }
}

// The published player, with a context pushed as the graph pushes its own.
class MediaControlsOnBus : public OnBus {
 protected:
  void SetUp() override {
    OnBus::SetUp();
    if (IsSkipped()) return;
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    bus_connection_ = ConnectSessionBus();
    ASSERT_NE(bus_connection_, nullptr);
  }
  void TearDown() override {
    controls_.reset();
    if (bus_connection_) g_object_unref(bus_connection_);
    if (context_) {
      Pump();
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    }
  }
  void Publish() {
    controls_ = MediaControls::Publish(bus_connection_, Movie(), player_);
    ASSERT_NE(controls_, nullptr);
  }
  // gdbus calling `method` of the published player with `args`, run while
  // the context is pumped.
  ChildResult Gdbus(const std::string& method, const std::vector<std::string>& args) {
    ChildOptions options;
    options.argv = {"gdbus",         "call", "--session", "--dest", controls_->name(),
                    "--object-path", kPath,  "--method",  method,   "--"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.limit = Bound(kClient);
    options.tick = [](int) { Pump(); };
    return RunChild(options);
  }
  // The value of each property of `interface`, as gdbus reads them all.
  std::map<std::string, std::string> Properties(const std::string& interface) {
    ChildResult got = Gdbus("org.freedesktop.DBus.Properties.GetAll", {interface});
    EXPECT_EQ(got.status, 0) << got.err;
    g_autoptr(GVariant) all = g_variant_parse(G_VARIANT_TYPE("(a{sv})"), got.out.c_str(), nullptr, nullptr, nullptr);
    std::map<std::string, std::string> values;
    if (!all) return values;
    g_autoptr(GVariant) dictionary = g_variant_get_child_value(all, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, dictionary);
    const gchar* name;
    GVariant* value;
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
      g_autofree gchar* text = g_variant_print(value, TRUE);
      values[name] = text;
      g_variant_unref(value);
    }
    return values;
  }

  GMainContext* context_ = nullptr;
  GDBusConnection* bus_connection_ = nullptr;
  FakePlayer player_;
  std::unique_ptr<MediaControls> controls_;
};

// The player's own name, or one with its pid when another player has
// that; none when both are taken. The name goes with the controls.
TEST_F(MediaControlsOnBus, OwnsItsNameOrOneWithItsPid) {
  const std::string kName = "org.mpris.MediaPlayer2.tolvenik";
  const std::string kInstance = kName + ".instance" + std::to_string(getpid());
  struct Row {
    std::vector<std::string> taken;
    std::string owned;  // "" for none
  } rows[] = {
      {{}, kName},
      {{kName}, kInstance},
      {{kName, kInstance}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.taken.size());
    Connection other = Connect();
    ASSERT_NE(other, nullptr);
    for (const std::string& name : row.taken) {
      g_autoptr(GVariant) reply = CallBus(other.get(), "RequestName", g_variant_new("(su)", name.c_str(), 4u));
      ASSERT_NE(reply, nullptr);
    }
    std::unique_ptr<MediaControls> controls = MediaControls::Publish(bus_connection_, Movie(), player_);
    if (row.owned.empty()) {
      EXPECT_EQ(controls, nullptr);
      continue;
    }
    ASSERT_NE(controls, nullptr);
    EXPECT_EQ(controls->name(), row.owned);
    EXPECT_EQ(Owner(other.get(), row.owned), g_dbus_connection_get_unique_name(bus_connection_));
    controls.reset();
    EXPECT_EQ(Owner(other.get(), row.owned), "");
  }
}

// Each call another program makes, and what the player is asked to do.
TEST_F(MediaControlsOnBus, CallsReachThePlayer) {
  Publish();
  const std::string kPlayerMethod = std::string(kPlayer) + ".";
  struct Row {
    std::string method;
    std::vector<std::string> args;
    std::vector<std::string> calls;
    bool fails = false;
  } rows[] = {
      {kPlayerMethod + "PlayPause", {}, {"toggle"}},
      {kPlayerMethod + "Play", {}, {"play"}},
      {kPlayerMethod + "Pause", {}, {"pause"}},
      {kPlayerMethod + "Stop", {}, {"close"}},
      {std::string(kRoot) + ".Quit", {}, {"close"}},
      {std::string(kRoot) + ".Raise", {}, {}},
      {kPlayerMethod + "Next", {}, {}},
      {kPlayerMethod + "Previous", {}, {}},
      // from the fake's 5 s
      {kPlayerMethod + "Seek", {"2000000"}, {"seek 7000000"}},
      {kPlayerMethod + "Seek", {"-9000000"}, {"seek -4000000"}},
      {kPlayerMethod + "SetPosition", {kMovieTrack, "3000000"}, {"seek 3000000"}},
      {kPlayerMethod + "SetPosition", {"/org/tolvenik/tolvenik/another", "3000000"}, {}},
      {kPlayerMethod + "SetPosition", {kMovieTrack, "-1"}, {}},
      {kPlayerMethod + "SetPosition", {kMovieTrack, "13000000"}, {}},  // past its 12 s
      {kPlayerMethod + "OpenUri", {"'file:///movies/another.mp4'"}, {}, true},
      {"org.freedesktop.DBus.Properties.Set", {kPlayer, "Volume", "<0.25>"}, {"volume 0.250000"}},
      {"org.freedesktop.DBus.Properties.Set", {kPlayer, "Volume", "<1.5>"}, {"volume 1.000000"}},
      // no volume at all changes nothing
      {"org.freedesktop.DBus.Properties.Set", {kPlayer, "Volume", "<nan>"}, {}},
      {"org.freedesktop.DBus.Properties.Set", {kPlayer, "Volume", "<inf>"}, {}},
      {"org.freedesktop.DBus.Properties.Set", {kPlayer, "Volume", "<-inf>"}, {}},
      // as far as it goes, which is past the end
      {kPlayerMethod + "Seek", {"9223372036854775807"}, {"seek 9223372036854775807"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + (row.args.empty() ? "" : " " + row.args.back()));
    player_.calls.clear();
    ChildResult got = Gdbus(row.method, row.args);
    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(got.status != 0, row.fails) << got.err;
    EXPECT_EQ(player_.calls, row.calls);
  }
}

// What another program reads: the player's names, the movie, and the
// player's state as it is at the time of reading.
TEST_F(MediaControlsOnBus, PropertiesTellThePlayerAndTheMovie) {
  Publish();
  std::map<std::string, std::string> root = Properties(kRoot);
  std::map<std::string, std::string> expected_root = {
      {"Identity", "'Tolvenik'"},
      {"DesktopEntry", "'org.tolvenik.tolvenik'"},
      {"CanQuit", "true"},
      {"CanRaise", "false"},
      {"HasTrackList", "false"},
      {"SupportedUriSchemes", "@as []"},
      {"SupportedMimeTypes", "@as []"},
  };
  EXPECT_EQ(root, expected_root);

  struct Row {
    std::function<void(FakePlayer&)> change;
    std::map<std::string, std::string> expected;
  } rows[] = {
      {[](FakePlayer&) {},
       {{"PlaybackStatus", "'Playing'"},
        {"Position", "int64 5000000"},
        {"Volume", "0.5"},
        {"Rate", "1.0"},
        {"MinimumRate", "1.0"},
        {"MaximumRate", "1.0"},
        {"CanPlay", "true"},
        {"CanPause", "true"},
        {"CanSeek", "true"},
        {"CanControl", "true"},
        {"CanGoNext", "false"},
        {"CanGoPrevious", "false"}}},
      {[](FakePlayer& player) {
         player.paused = true;
         player.position = 8000000;
         player.volume = 0.25;
       },
       {{"PlaybackStatus", "'Paused'"}, {"Position", "int64 8000000"}, {"Volume", "0.25"}}},
      {[](FakePlayer& player) { player.position = -1; }, {{"Position", "int64 0"}}},
  };
  for (const Row& row : rows) {
    row.change(player_);
    std::map<std::string, std::string> values = Properties(kPlayer);
    for (const auto& [name, value] : row.expected) EXPECT_EQ(values[name], value) << name;
  }

  std::map<std::string, std::string> values = Properties(kPlayer);
  g_autoptr(GVariant) metadata = g_variant_parse(nullptr, values["Metadata"].c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(metadata, nullptr) << values["Metadata"];
  std::map<std::string, std::string> expected_metadata = {
      {"mpris:trackid", std::string("objectpath '") + kMovieTrack + "'"},
      {"mpris:length", "int64 12000000"},
      {"xesam:title", "'A movie'"},
      {"xesam:artist", "['Someone']"},
      {"xesam:album", "'Some films'"},
      {"xesam:url", "'file:///movies/a%20movie.mp4'"},
  };
  std::map<std::string, std::string> got_metadata;
  GVariantIter iter;
  g_variant_iter_init(&iter, metadata);
  const gchar* name;
  GVariant* value;
  while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
    g_autofree gchar* text = g_variant_print(value, TRUE);
    got_metadata[name] = text;
    g_variant_unref(value);
  }
  EXPECT_EQ(got_metadata, expected_metadata);
}

// Each property as a client finds it: in the introspection data with its
// type, its access and whether a change to it is signalled, and read and
// set one at a time as the introspection data says. A property missing, one
// too many, a wrong type or a read-only property that takes a value fails.
TEST_F(MediaControlsOnBus, EachPropertyIsIntrospectedReadAndSetAsDeclared) {
  Publish();
  constexpr GDBusPropertyInfoFlags kRead = G_DBUS_PROPERTY_INFO_FLAGS_READABLE;
  constexpr auto kReadWrite =
      GDBusPropertyInfoFlags(G_DBUS_PROPERTY_INFO_FLAGS_READABLE | G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE);
  struct Row {
    const char* interface;
    const char* name;
    const char* type;
    GDBusPropertyInfoFlags access = kRead;
    bool quiet = false;               // its changes are not signalled: read it
    const char* value = nullptr;      // as printed; null for the movie's, told above
    const char* set = nullptr;        // a value of its type, as gdbus takes it
    const char* after_set = nullptr;  // its value after that; null where it is read-only
  } rows[] = {
      {.interface = kRoot, .name = "CanQuit", .type = "b", .value = "true", .set = "<false>"},
      {.interface = kRoot, .name = "CanRaise", .type = "b", .value = "false", .set = "<true>"},
      {.interface = kRoot, .name = "HasTrackList", .type = "b", .value = "false", .set = "<true>"},
      {.interface = kRoot, .name = "Identity", .type = "s", .value = "'Tolvenik'", .set = "<'Other'>"},
      {.interface = kRoot, .name = "DesktopEntry", .type = "s", .value = "'org.tolvenik.tolvenik'", .set = "<'other'>"},
      {.interface = kRoot, .name = "SupportedUriSchemes", .type = "as", .value = "@as []", .set = "<['http']>"},
      {.interface = kRoot, .name = "SupportedMimeTypes", .type = "as", .value = "@as []", .set = "<['video/mp4']>"},
      {.interface = kPlayer, .name = "PlaybackStatus", .type = "s", .value = "'Playing'", .set = "<'Paused'>"},
      // the one rate it plays at: another is taken and kept to itself
      {.interface = kPlayer,
       .name = "Rate",
       .type = "d",
       .access = kReadWrite,
       .value = "1.0",
       .set = "<2.0>",
       .after_set = "1.0"},
      {.interface = kPlayer, .name = "Metadata", .type = "a{sv}", .value = nullptr, .set = "<@a{sv} {}>"},
      {.interface = kPlayer,
       .name = "Volume",
       .type = "d",
       .access = kReadWrite,
       .value = "0.5",
       .set = "<0.75>",
       .after_set = "0.75"},
      {.interface = kPlayer,
       .name = "Position",
       .type = "x",
       .quiet = true,
       .value = "int64 5000000",
       .set = "<int64 0>"},
      {.interface = kPlayer, .name = "MinimumRate", .type = "d", .value = "1.0", .set = "<0.5>"},
      {.interface = kPlayer, .name = "MaximumRate", .type = "d", .value = "1.0", .set = "<2.0>"},
      {.interface = kPlayer, .name = "CanGoNext", .type = "b", .value = "false", .set = "<true>"},
      {.interface = kPlayer, .name = "CanGoPrevious", .type = "b", .value = "false", .set = "<true>"},
      {.interface = kPlayer, .name = "CanPlay", .type = "b", .value = "true", .set = "<false>"},
      {.interface = kPlayer, .name = "CanPause", .type = "b", .value = "true", .set = "<false>"},
      {.interface = kPlayer, .name = "CanSeek", .type = "b", .value = "true", .set = "<false>"},
      {.interface = kPlayer, .name = "CanControl", .type = "b", .quiet = true, .value = "true", .set = "<false>"},
  };

  ChildResult introspected = Gdbus("org.freedesktop.DBus.Introspectable.Introspect", {});
  ASSERT_EQ(introspected.status, 0) << introspected.err;
  g_autoptr(GVariant) xml = g_variant_parse(G_VARIANT_TYPE("(s)"), introspected.out.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(xml, nullptr) << introspected.out;
  const gchar* text = nullptr;
  g_variant_get(xml, "(&s)", &text);
  g_autoptr(GError) error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(text, &error);
  ASSERT_NE(node, nullptr) << error->message;
  std::map<std::string, std::vector<std::string>> declared, expected;
  for (const char* interface : {kRoot, kPlayer}) {
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node, interface);
    ASSERT_NE(info, nullptr) << interface;
    for (GDBusPropertyInfo** property = info->properties; property && *property; ++property)
      declared[interface].push_back((*property)->name);
  }
  for (const Row& row : rows) expected[row.interface].push_back(row.name);
  EXPECT_EQ(declared, expected);

  // the value of a property as gdbus reads it alone, with its type
  auto get = [this](const Row& row, std::string* type) -> std::string {
    ChildResult got = Gdbus("org.freedesktop.DBus.Properties.Get", {row.interface, row.name});
    EXPECT_EQ(got.status, 0) << got.err;
    g_autoptr(GVariant) reply = g_variant_parse(G_VARIANT_TYPE("(v)"), got.out.c_str(), nullptr, nullptr, nullptr);
    if (!reply) return "unreadable: " + got.out;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    *type = g_variant_get_type_string(value);
    g_autofree gchar* printed = g_variant_print(value, TRUE);
    return printed;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.interface) + " " + row.name);
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node, row.interface);
    GDBusPropertyInfo* property = info ? g_dbus_interface_info_lookup_property(info, row.name) : nullptr;
    if (!property) continue;  // told above
    EXPECT_STREQ(property->signature, row.type);
    EXPECT_EQ(property->flags, row.access);
    const gchar* emits =
        g_dbus_annotation_info_lookup(property->annotations, "org.freedesktop.DBus.Property.EmitsChangedSignal");
    EXPECT_STREQ(emits, row.quiet ? "false" : nullptr);

    std::string type;
    std::string value = get(row, &type);
    EXPECT_EQ(type, row.type);
    if (row.value) {
      EXPECT_EQ(value, row.value);
    }

    ChildResult set = Gdbus("org.freedesktop.DBus.Properties.Set", {row.interface, row.name, row.set});
    ASSERT_FALSE(set.timed_out);
    EXPECT_EQ(set.status == 0, row.after_set != nullptr) << set.err;
    if (row.after_set) {
      EXPECT_EQ(get(row, &type), row.after_set);
    } else if (row.value) {
      EXPECT_EQ(get(row, &type), row.value);
    }
  }
  g_dbus_node_info_unref(node);
}

// The signals a desktop's panel watches, in order, each told once: each
// row's change brings the next signal, and a change to nothing new brings
// none (the row after would see it).
TEST_F(MediaControlsOnBus, ChangesAreSignalled) {
  Publish();
  Connection watcher = Connect();
  ASSERT_NE(watcher, nullptr);
  std::vector<std::string> seen;
  auto on_signal = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                      GVariant* parameters, gpointer seen_signals) {
    g_autofree gchar* text = g_variant_print(parameters, TRUE);
    static_cast<std::vector<std::string>*>(seen_signals)->push_back(std::string(member) + " " + text);
  };
  guint subscription = g_dbus_connection_signal_subscribe(watcher.get(), nullptr, nullptr, nullptr, kPath, nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &seen, nullptr);
  // the bus takes a connection's messages in order: once this is answered
  // it sends the watcher what it asked to see
  g_autoptr(GVariant) answered = CallBus(watcher.get(), "GetId", nullptr);
  ASSERT_NE(answered, nullptr);

  MovieInfo longer = Movie();
  longer.length_us = 13000000;
  MovieInfo fixed = longer;
  fixed.can_seek = false;
  const std::string kStatus = "PropertiesChanged ('org.mpris.MediaPlayer2.Player', {'PlaybackStatus': <'";
  struct Row {
    const char* what;
    std::function<void()> change;
    std::string signal;  // the start of the signal as printed
  } rows[] = {
      {"paused",
       [&] {
         player_.paused = true;
         controls_->StatusChanged();
         controls_->StatusChanged();
       },
       kStatus + "Paused'>}, @as [])"},
      {"resumed through the bus", [&] { Gdbus(std::string(kPlayer) + ".PlayPause", {}); },
       kStatus + "Playing'>}, @as [])"},
      {"the volume",
       [&] {
         player_.volume = 0.75;
         controls_->VolumeChanged();
         controls_->StatusChanged();
       },
       "PropertiesChanged ('org.mpris.MediaPlayer2.Player', {'Volume': <0.75>}, @as [])"},
      {"the volume through the bus",
       [&] {
         Gdbus("org.freedesktop.DBus.Properties.Set", {kPlayer, "Volume", "<0.25>"});
       },
       "PropertiesChanged ('org.mpris.MediaPlayer2.Player', {'Volume': <0.25>}, @as [])"},
      {"a seek", [&] { controls_->Seeked(4000000); }, "Seeked (int64 4000000,)"},
      {"a seek through the bus",
       [&] {
         Gdbus(std::string(kPlayer) + ".SetPosition", {kMovieTrack, "2000000"});
       },
       "Seeked (int64 2000000,)"},
      {"the movie", [&] { controls_->MovieChanged(longer); },
       "PropertiesChanged ('org.mpris.MediaPlayer2.Player', {'Metadata': <{'mpris:trackid': <objectpath "
       "'/org/tolvenik/tolvenik/movie'>, 'mpris:length': <int64 13000000>, 'xesam:title': <'A movie'>, "
       "'xesam:artist': <['Someone']>, 'xesam:album': <'Some films'>, 'xesam:url': "
       "<'file:///movies/a%20movie.mp4'>}>}, @as [])"},
      // the same movie again tells nothing; one whose source cannot seek
      // tells that alone, and its seeks from the bus are not told as done
      {"a source that cannot seek",
       [&] {
         controls_->MovieChanged(longer);
         controls_->MovieChanged(fixed);
       },
       "PropertiesChanged ('org.mpris.MediaPlayer2.Player', {'CanSeek': <false>}, @as [])"},
      {"a refused seek through the bus",
       [&] {
         Gdbus(std::string(kPlayer) + ".SetPosition", {kMovieTrack, "3000000"});
         player_.paused = true;
         controls_->StatusChanged();
       },
       kStatus + "Paused'>}, @as [])"},
      {"the end",
       [&] {
         controls_->Ended();
         controls_->StatusChanged();
       },
       kStatus + "Stopped'>}, @as [])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    size_t before = seen.size();
    row.change();
    auto end = std::chrono::steady_clock::now() + Bound(kClient);
    while (seen.size() == before && std::chrono::steady_clock::now() < end) {
      Pump();
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen[before], row.signal);
  }
  g_dbus_connection_signal_unsubscribe(watcher.get(), subscription);
}

}  // namespace
