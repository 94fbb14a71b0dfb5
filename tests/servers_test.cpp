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
#include "tests/compositors.h"
#include "tests/harness.h"
#include "tests/sound_server.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A run that has not ended by then hangs: the clips last 2 s.
constexpr milliseconds kRunBound{30000};

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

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
  return {{"HOME", PrivateFolder("home")}, {"XDG_RUNTIME_DIR", ""},    {"XDG_CACHE_HOME", g_get_user_cache_dir()},
          {"XDG_CONFIG_HOME", ""},         {"PULSE_RUNTIME_PATH", ""}, {"PULSE_CLIENTCONFIG", ""},
          {"PULSE_CONFIG_PATH", ""},       {"PULSE_STATE_PATH", ""},   {"PULSE_COOKIE", ""}};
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
  Target screen;
  Case play;
  PlayerRun run = {};
  bool heard = false;  // the player's sound was seen playing on the server
};

// Plays `clip`, looking at the server all along for the player's sound.
Heard PlayTo(const SoundServer& server, Target screen, const std::string& clip,
             const std::map<std::string, std::string>& env) {
  Heard heard = {.screen = screen, .play = {.args = {clip}, .env = env, .within = kRunBound}};
  Act look = [&](const Running&) {
    if (!heard.heard) heard.heard = server.Plays();
    return false;
  };
  heard.run = RunPlayer(screen, heard.play, look);
  RemoveRuntimeLinks(env.at("HOME"));
  return heard;
}

// The run ended with 0, having said only its banner and file line, and
// showed no dialog.
void ExpectQuietRun(Target screen, const Case& play, const PlayerRun& run, const std::string& name) {
  SCOPED_TRACE(name);
  Expect(screen, play, run);
}
void ExpectQuietRun(const Heard& heard, const std::string& name) {
  ExpectQuietRun(heard.screen, heard.play, heard.run, name);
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
      // client.conf where libpulse 16 reads it (pulse-client.conf(5), and
      // the environment it reads); /etc/pulse is the machine's, not the
      // test's to write
      {"default-server in PULSE_CLIENTCONFIG",
       [&](auto& env) {
         env["PULSE_CLIENTCONFIG"] = PrivateFolder("conf") + "/elsewhere.conf";
         WriteFile(env["PULSE_CLIENTCONFIG"], "default-server = " + server.address() + "\n");
       }},
      {"default-server in PULSE_CONFIG_PATH/client.conf",
       [&](auto& env) {
         env["PULSE_CONFIG_PATH"] = PrivateFolder("conf");
         WriteFile(env["PULSE_CONFIG_PATH"] + "/client.conf", "default-server = " + server.address() + "\n");
       }},
      {"default-server in ~/.pulse/client.conf",
       [&](auto& env) {
         WriteFile(env["HOME"] + "/.pulse/client.conf", "default-server = " + server.address() + "\n");
       }},
      {"default-server in ~/.config/pulse/client.conf, XDG_CONFIG_HOME elsewhere",
       [&](auto& env) {
         env["XDG_CONFIG_HOME"] = PrivateFolder("config");
         WriteFile(env["HOME"] + "/.config/pulse/client.conf", "default-server = " + server.address() + "\n");
       }},
      {"default-server in ~/.config/pulse/client.conf.d",
       [&](auto& env) {
         WriteFile(env["HOME"] + "/.config/pulse/client.conf", "; nothing here\n");
         WriteFile(env["HOME"] + "/.config/pulse/client.conf.d/50-server.conf",
                   "default-server = " + server.address() + "\n");
       }},
  };
  for (const auto& r : routes) {
    std::map<std::string, std::string> env = PlayerEnv();
    r.point(env);
    Heard heard = PlayTo(server, Target::kNone, TestClips().sound_only, env);
    EXPECT_TRUE(heard.heard) << r.route;
    ExpectQuietRun(heard, r.route);
  }
}

// libpulse opens and reads its configuration files to their end as it
// starts, whichever route it then takes: one that would never give it an
// end is passed over with the library, and the clip plays, without sound.
TEST(SoundServer, ConfigurationThatWouldNeverEndIsPassedOver) {
  const struct {
    const char* what;
    std::function<void(const std::string& config)> make;  // in ~/.config/pulse
  } rows[] = {
      {"client.conf a FIFO", [](const std::string& config) { mkfifo((config + "/client.conf").c_str(), 0600); }},
      {"client.conf taking in a FIFO",
       [](const std::string& config) {
         mkfifo((config + "/fifo").c_str(), 0600);
         WriteFile(config + "/client.conf", ".include " + config + "/fifo\n");
       }},
      {"client.conf taking in /dev/zero",
       [](const std::string& config) { WriteFile(config + "/client.conf", ".include /dev/zero\n"); }},
      {"a FIFO in client.conf.d",
       [](const std::string& config) {
         WriteFile(config + "/client.conf", "; nothing here\n");
         mkfifo((config + "/client.conf.d/50-fifo.conf").c_str(), 0600);
       }},
  };
  for (const auto& row : rows) {
    std::map<std::string, std::string> env = PlayerEnv();
    std::string config = env["HOME"] + "/.config/pulse";
    fs::create_directories(config + "/client.conf.d");
    row.make(config);
    Case play = {.args = {TestClips().sound_only}, .plays = milliseconds(1800), .env = env, .within = kRunBound};
    ExpectQuietRun(Target::kNone, play, RunPlayer(Target::kNone, play), row.what);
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
  ExpectQuietRun(heard, "X root window");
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
      ExpectQuietRun(heard, folder);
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
  Case play = {.args = {TestClips().sound_only}, .env = env, .within = milliseconds(20000)};
  PlayerRun run = RunPlayer(Target::kNone, play);
  ExpectQuietRun(Target::kNone, play, run, "a stopped server");
  EXPECT_LT(run.result.took.count(), Bound(milliseconds(12000)).count())
      << "2 s of sound, and 5 s for a server that took the connection to answer";
}

// A sound clip of `seconds`, made once in the test's folder with ffmpeg; ""
// when it cannot be made.
std::string ToneClip(int seconds) {
  std::string path = TestFolder() + "/tone-" + std::to_string(seconds) + ".ogg";
  if (fs::exists(path)) return path;
  ChildOptions options;
  options.argv = {"ffmpeg", "-loglevel", "error", "-y",
                  "-f",     "lavfi",     "-i",    "sine=frequency=440:duration=" + std::to_string(seconds),
                  "-c:a",   "libvorbis", path};
  options.limit = Bound(milliseconds(30000));
  return RunChild(options).status == 0 ? path : "";
}

// A server that is there but slow to answer (busy starting, or with many
// players starting at once) is waited for, and the movie plays with sound;
// one slower than that wait joins the movie once it answers.
TEST(SoundServer, ThatIsSlowToAnswerIsHeard) {
  const std::string tone = ToneClip(12);
  ASSERT_FALSE(tone.empty()) << "ffmpeg cannot make a clip";
  const struct {
    milliseconds answers_after;
    std::string clip;
  } cases[] = {
      {milliseconds(1500), TestClips().sound_only},  // as a busy machine's server has been seen to be
      {milliseconds(7000), tone},                    // past the player's wait
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers_after.count());
    SoundServer server;
    ASSERT_FALSE(server.socket().empty()) << "pulseaudio cannot start";
    server.Stop();
    std::map<std::string, std::string> env = PlayerEnv();
    env["XDG_RUNTIME_DIR"] = server.runtime();
    bool heard = false;
    Case play = {.args = {c.clip}, .env = env, .within = kRunBound};
    Act act = [&](const Running& now) {
      if (now.elapsed < c.answers_after) return false;
      server.Continue();
      if (!heard) heard = server.Plays();
      return false;
    };
    PlayerRun run = RunPlayer(Target::kNone, play, act);
    RemoveRuntimeLinks(env.at("HOME"));
    EXPECT_TRUE(heard);
    ExpectQuietRun(Target::kNone, play, run, "a slow server");
  }
}

// How long the clips of a late server last, and when it answers: past the
// player's own wait for it, well before their end.
constexpr milliseconds kLateClipLength{16000};
constexpr milliseconds kAnswersLate{7000};

// A clip of kLateClipLength made once in the test's folder with ffmpeg
// from `inputs` and `codecs`, named `name`; "" when it cannot be made.
std::string LateClip(const std::string& name, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& codecs) {
  std::string path = TestFolder() + "/" + name;
  if (fs::exists(path)) return path;
  std::vector<std::string> args = inputs;
  args.insert(args.end(), codecs.begin(), codecs.end());
  args.push_back(path);
  return Ffmpeg(args, Bound(milliseconds(60000))).status == 0 ? path : "";
}

// A server that answers late takes the sound as each decoder gives it
// (AAC's and MP3's in planar floats, which the server's sink does not
// take as they are), and the movie plays on with it to its end.
TEST(SoundServer, ThatAnswersLateTakesAnyDecodersSoundToTheEnd) {
  const std::string seconds = std::to_string(kLateClipLength.count() / 1000);
  const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + seconds};
  std::vector<std::string> picture_and_tone = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=5:duration=" + seconds};
  picture_and_tone.insert(picture_and_tone.end(), tone.begin(), tone.end());
  const struct {
    const char* name;
    std::string clip;
  } cases[] = {
      {"H.264 and AAC in MP4", LateClip("late.mp4", picture_and_tone, {"-c:v", "libx264", "-c:a", "aac"})},
      {"MP3 in Matroska", LateClip("late-mp3.mkv", tone, {"-c:a", "libmp3lame"})},
      {"AAC in M4A", LateClip("late.m4a", tone, {"-c:a", "aac"})},
      {"Opus in Ogg", LateClip("late.opus", tone, {"-c:a", "libopus"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.clip.empty()) << "ffmpeg cannot make the clip";
    SoundServer server;
    ASSERT_FALSE(server.socket().empty()) << "pulseaudio cannot start";
    server.Stop();
    std::map<std::string, std::string> env = PlayerEnv();
    env["XDG_RUNTIME_DIR"] = server.runtime();
    bool heard = false;
    // the whole clip, less a second for where its end falls
    Case play = {.args = {c.clip}, .plays = kLateClipLength - milliseconds(1000), .env = env, .within = kRunBound};
    Act act = [&](const Running& now) {
      if (now.elapsed < kAnswersLate) return false;
      server.Continue();
      if (!heard) heard = server.Plays();
      return false;
    };
    PlayerRun run = RunPlayer(Target::kNone, play, act);
    EXPECT_TRUE(heard);
    ExpectQuietRun(Target::kNone, play, run, c.name);
  }
}

// The sound server or the compositor going away ends the run at once, as
// the X server going away does.
TEST(ServersGoingAway, EndTheRun) {
  const struct {
    const char* name;
    bool wayland;  // else the sound server goes
    bool frozen;   // the sound server stopped, not killed
    Target screen;
    std::string clip;
    bool tcp = false;  // the server reached over TCP, not its Unix socket
  } cases[] = {
      {"sound server killed, no display", false, false, Target::kNone, TestClips().long_movie},
      {"compositor killed", true, false, Target::kNone, TestClips().long_movie},
      {"sound server killed, on X", false, false, Target::kX, TestClips().long_movie},
      {"sound server frozen, no display", false, true, Target::kNone, TestClips().long_movie},
      {"sound server frozen, on X", false, true, Target::kX, TestClips().long_movie},
      // where nothing else plays on, and the pipeline's stop waits on it
      {"sound server frozen near the end", false, true, Target::kNone, TestClips().movie},
      {"sound server frozen, over TCP", false, true, Target::kNone, TestClips().long_movie, true},
  };
  for (const auto& c : cases) {
    if (c.screen == Target::kX && TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
    SoundServer server("", c.tcp);
    ASSERT_FALSE(server.socket().empty()) << "pulseaudio cannot start";
    std::unique_ptr<Weston> compositor;
    std::map<std::string, std::string> env = PlayerEnv();
    env["PULSE_SERVER"] = server.address();
    if (c.wayland) {
      compositor = std::make_unique<Weston>();
      ASSERT_FALSE(compositor->display().empty()) << "weston cannot start";
      env["WAYLAND_DISPLAY"] = compositor->name();
      env["XDG_RUNTIME_DIR"] = compositor->runtime();
    }
    // The sound plays once the movie has prerolled; it has played a while
    // when the server goes.
    milliseconds heard_at{-1}, killed_at{-1};
    bool drawn = false;
    Case play = {.args = {c.clip}, .env = env, .within = milliseconds(90000)};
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
        } else if (c.frozen) {
          server.Stop();
        } else {
          server.Kill();
        }
        return false;
      }
      return false;
    };
    PlayerRun run = RunPlayer(c.screen, play, act);
    ASSERT_GE(killed_at.count(), 0) << c.name << ": never heard\n" << run.result.err;
    ExpectQuietRun(c.screen, play, run, c.name);
    if (c.wayland) {
      EXPECT_TRUE(drawn) << c.name << ": the player was the compositor's client";
    }
    // a frozen server is noticed once it has held the sound for 15 s
    EXPECT_LT((run.result.took - killed_at).count(), Bound(milliseconds(c.frozen ? 22000 : 5000)).count())
        << c.name << ": the clip lasts 60 s";
  }
}

}  // namespace
