// The video window's keys on a private X server, with a PulseAudio server
// of the test's own whose null sink the player plays into: what each key
// does is seen where a user sees it, in the sound server's stream (corked,
// its volume, muted), in how long the run lasts, and in the screensaver.
// The stream's own name and properties, as mixers show them, too.
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/harness.h"
#include "tests/sound_server.h"

// last: its macros (None, Bool) would rename what the others declare
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace {

using std::chrono::milliseconds;

// How long the clip of this test lasts, and how long the pause held in it:
// longer than the 10 s of nothing flowing after which a playing run ends.
constexpr milliseconds kClipLength{12000};
constexpr milliseconds kPause{12000};
// A run that has not ended by then hangs: the longest plays the clip and
// its pause, or a minute-long clip until a key ends it.
constexpr milliseconds kRunBound{60000};
// How long the sound server is given to show what a key changed: the
// player acts on its next look at the window, and the server at once.
constexpr milliseconds kShowsWait{5000};
// How long a run may go on after a key that ends it: the player tears down.
constexpr milliseconds kEndsAfterKey{5000};
// The screensaver comes on after this many seconds without input; the
// test plays for twice as long without any.
constexpr int kSaverSeconds = 2;
constexpr milliseconds kSaverWatch{2 * kSaverSeconds * 1000};

// A movie of kClipLength, video and sound, made once.
const std::string& TwelveSeconds() {
  static const std::string path = [] {
    gst_init(nullptr, nullptr);
    std::string made = TestClips().folder + "/twelve.ogg";
    std::string frames = std::to_string(kClipLength.count() * 5 / 1000);
    std::string blocks = std::to_string(kClipLength.count() * 10 / 1000);  // of 4410 samples
    std::string text = "videotestsrc num-buffers=" + frames +
                       " ! video/x-raw,width=160,height=120,framerate=5/1 ! theoraenc ! oggmux name=mux ! "
                       "filesink location=" +
                       made + " audiotestsrc num-buffers=" + blocks +
                       " samplesperbuffer=4410 ! audio/x-raw,rate=44100 ! vorbisenc ! mux.";
    return Encode(text).empty() ? made : std::string();
  }();
  return path;
}

// The same length in AV1 and Opus, whose seeks go through the layer's own
// AV1 decoder.
const std::string& TwelveSecondsOfAv1() {
  static const std::string path = [] {
    std::string made = TestClips().folder + "/twelve av1.webm";
    std::string seconds = std::to_string(kClipLength.count() / 1000);
    return Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=5:duration=" + seconds, "-f", "lavfi", "-i",
                   "sine=frequency=440:duration=" + seconds, "-c:v", "libsvtav1", "-preset", "12", "-g", "10",
                   "-pix_fmt", "yuv420p", "-c:a", "libopus", made},
                  Bound(milliseconds(60000)))
                       .status == 0
               ? made
               : std::string();
  }();
  return path;
}

// The player's stream among the server's sink-inputs, as pactl lists it;
// "" when it is not there. pulsesink's own corked stream, with which it
// asks the server what it takes, has the client's name.
std::string PlayerStream(const SoundServer& server) {
  std::string all = server.SinkInputs();
  for (size_t at = all.find("Sink Input #"); at != std::string::npos;) {
    size_t next = all.find("Sink Input #", at + 1);
    std::string block = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (block.find("application.name = \"Tolvenik\"") != std::string::npos) return block;
    at = next;
  }
  return "";
}

// Whether the stream shows `what`: a line of pactl's ("Corked: yes"), or
// "Volume N%" for every channel's volume at N per cent.
bool Shows(const std::string& stream, const std::string& what) {
  if (what.rfind("Volume ", 0) != 0) return stream.find(what) != std::string::npos;
  std::istringstream lines(stream);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("\tVolume:", 0) != 0) continue;
    // "front-left: 62259 /  95% / -1.34 dB,   front-right: ..."
    int channels = 0, matching = 0;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, '/');) {
      std::istringstream words(part);
      std::string word;
      if (!(words >> word) || word.back() != '%') continue;
      ++channels;
      if (word == what.substr(7)) ++matching;
    }
    return channels > 0 && channels == matching;
  }
  return false;
}

// Waits for the player's stream to show `what`; what it showed last.
bool WaitToShow(const SoundServer& server, const std::string& what, std::string& last) {
  auto end = std::chrono::steady_clock::now() + Bound(kShowsWait);
  do {
    last = PlayerStream(server);
    if (Shows(last, what)) return true;
    std::this_thread::sleep_for(milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// What the player is given: the test's X server and sound server, and a
// home of its own.
std::map<std::string, std::string> PlayerEnv(const std::string& display, const SoundServer& server) {
  return {{"DISPLAY", display}, {"PULSE_SERVER", server.address()}, {"HOME", PrivateFolder("home")}};
}

// A key pressed on the video window, and what the stream shows after it.
struct Step {
  std::string key;
  std::string shows = "";      // "" when nothing is to be seen there
  milliseconds wait_after{0};  // before the next key
};

// How long the player may take to stop once its clip has ended.
constexpr milliseconds kTeardown{5000};

const std::string& LongMovie() { return TestClips().long_movie; }

struct KeyCase {
  const char* name;  // the test's name
  const std::string& (*clip)();
  std::vector<Step> steps;
  // How long the run lasts: at least, from its start and from the keys;
  // how much of the clip is left to play after the keys, which a longer
  // run overplays; and how soon it ends after the keys, a bound for a hang.
  milliseconds lasts{0};
  milliseconds lasts_after_keys{0};
  milliseconds clip_left_after_keys{-1};
  milliseconds ends_after_keys{0};
};

const KeyCase kKeyCases[] = {
    {.name = "SpacePausesAndResumes",
     .clip = TwelveSeconds,
     .steps = {{"space", "Corked: yes", kPause}, {"space", "Corked: no"}},
     // less a little: after a pause this long a run was seen to end up to
     // half a second before the clip and the pause added up; a run ended
     // while paused would end 10 s sooner
     .lasts = kClipLength + kPause - milliseconds(2000)},
    // from a moment in, back to the start: the whole clip plays after it
    {.name = "LeftAtTheStart",
     .clip = TwelveSeconds,
     .steps = {{"", "Corked: no", milliseconds(2000)}, {"Left", "Corked: no"}},
     .lasts_after_keys = kClipLength - milliseconds(500)},
    // two steps of 5 s leave 2 s of the clip after the keys, one would
    // leave 7
    {.name = "RightTwice",
     .clip = TwelveSeconds,
     .steps = {{"Right"}, {"Right"}},
     .clip_left_after_keys = kClipLength - milliseconds(10000)},
    {.name = "LeftAtTheStartAv1",
     .clip = TwelveSecondsOfAv1,
     .steps = {{"", "Corked: no", milliseconds(2000)}, {"Left", "Corked: no"}},
     .lasts_after_keys = kClipLength - milliseconds(500)},
    {.name = "ShiftRightPastTheEnd",
     .clip = LongMovie,
     .steps = {{"", "Corked: no"}, {"shift+Right"}},
     .ends_after_keys = kEndsAfterKey},
    {.name = "TheVolumeAndMute",
     .clip = LongMovie,
     .steps = {{"", "Volume 100%"},
               {"Down", "Volume 95%"},
               {"9", "Volume 90%"},
               {"Up", "Volume 95%"},
               {"0", "Volume 100%"},
               {"Up"},  // at the top of the scale already
               {"m", "Mute: yes"},
               {"", "Volume 100%"},
               {"m", "Mute: no"},
               {"q"}},
     .ends_after_keys = kEndsAfterKey},
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class Keys : public testing::TestWithParam<KeyCase> {};

INSTANTIATE_TEST_SUITE_P(Rows, Keys, testing::ValuesIn(kKeyCases),
                         [](const testing::TestParamInfo<KeyCase>& row) { return std::string(row.param.name); });

TEST_P(Keys, DoWhatTheySayAsTheSoundServerAndTheRunsLengthShow) {
  const KeyCase& c = GetParam();
  const std::string& clip = c.clip();
  if (clip.empty()) GTEST_SKIP() << "the clip cannot be made";
  PrivateXServer x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb cannot start";
  SoundServer server;
  if (server.socket().empty()) GTEST_SKIP() << "pulseaudio cannot start";
  Case play = {{clip}, 0, {}, {}, kLinux, PlayerEnv(x.display(), server)};
  play.within = kRunBound;
  Act act = [&](const Running& now) {
    if (now.video_windows.empty()) return false;
    for (const Step& step : c.steps) {
      if (!step.key.empty()) PressKey(now.display, now.video_windows.front(), step.key);
      std::string seen;
      if (!step.shows.empty()) {
        EXPECT_TRUE(WaitToShow(server, step.shows, seen)) << step.key << ": " << step.shows << "\n" << seen;
      }
      std::this_thread::sleep_for(step.wait_after);
    }
    return true;
  };
  PlayerRun run = RunPlayer(Target::kX, play, act);
  milliseconds last_key = run.acted.value_or(milliseconds(-1));
  ASSERT_GE(last_key.count(), 0) << "no window\n" << run.result.err;
  EXPECT_FALSE(run.result.timed_out);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, FileLine(clip));
  const milliseconds took = run.result.took, after = took - last_key;
  if (c.lasts.count()) {
    EXPECT_GE(took, c.lasts);
  }
  if (c.lasts_after_keys.count()) {
    EXPECT_GE(after, c.lasts_after_keys);
  }
  // the clip plays in its own time whatever the load; stopping takes longer
  // on a busy machine
  if (c.clip_left_after_keys.count() >= 0) {
    EXPECT_LT(after, c.clip_left_after_keys + Bound(kTeardown));
  }
  if (c.ends_after_keys.count()) {
    EXPECT_LT(after, Bound(c.ends_after_keys));
  }
}

// What mixers show for the stream, and what they keep its volume by: the
// program's name and icon, the file's name, and whether it is a movie.
TEST(SoundStream, IsNamedAsTheProgramWithTheFilesNameAndRole) {
  const struct {
    std::string clip;
    const char* name;
    const char* role;
  } cases[] = {
      {TestClips().long_movie, "long.ogg", "video"},
      {TestClips().sound_only, "sound.ogg", "music"},
  };
  for (const auto& c : cases) {
    PrivateXServer x;
    if (x.display().empty()) GTEST_SKIP() << "Xvfb cannot start";
    SoundServer server;
    if (server.socket().empty()) GTEST_SKIP() << "pulseaudio cannot start";
    Case play = {{c.clip}, 0, {}, {}, kLinux, PlayerEnv(x.display(), server)};
    play.within = kRunBound;
    std::string stream, clients;
    bool video = std::string(c.role) == "video";
    Act act = [&](const Running& now) {
      if (video && now.video_windows.empty()) return false;
      if (!WaitToShow(server, "Corked: no", stream)) return true;
      clients = server.Clients();
      if (!now.video_windows.empty()) PressKey(now.display, now.video_windows.front(), "q");
      return true;
    };
    PlayerRun run = RunPlayer(Target::kX, play, act);
    EXPECT_EQ(run.result.status, 0) << c.clip;
    for (const std::string& property :
         {std::string("application.name = \"Tolvenik\""),
          std::string("application.icon_name = \"org.tolvenik.tolvenik\""),
          "media.role = \"" + std::string(c.role) + "\"", "media.name = \"" + std::string(c.name) + "\""})
      EXPECT_NE(stream.find(property), std::string::npos) << c.clip << ": " << property << "\n" << stream;
    // the client too, which stream-restore keys the remembered volume on
    EXPECT_NE(clients.find("application.name = \"Tolvenik\"\n"), std::string::npos) << clients;
    EXPECT_EQ(clients.find("Tolvenik@"), std::string::npos) << clients;
  }
}

// A sound server that answers only once the movie plays joins it with the
// stream a server there from the start has: the same names, the volume and
// mute the keys set while it was away, and the keys' control after.
TEST(SoundStream, ThatJoinsLateIsNamedAndControlledAsOneThereFromTheStart) {
  PrivateXServer x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb cannot start";
  SoundServer server;
  if (server.socket().empty()) GTEST_SKIP() << "pulseaudio cannot start";
  server.Stop();
  // found through its runtime folder, as a desktop's is
  Case play = {{TestClips().long_movie}, 0, {}, {}, kLinux, PlayerEnv(x.display(), server)};
  play.env["PULSE_SERVER"] = "";
  play.env["XDG_RUNTIME_DIR"] = server.runtime();
  play.within = kRunBound;
  std::string joined, clients;
  const Step after_join[] = {{"", "Volume 95%"}, {"", "Mute: yes"}, {"m", "Mute: no"}, {"0", "Volume 100%"}};
  Act act = [&](const Running& now) {
    if (now.video_windows.empty()) return false;
    const std::string& window = now.video_windows.front();
    PressKey(now.display, window, "9");
    PressKey(now.display, window, "m");
    // time for the player to take the keys while the server is away; taken
    // later, they would still show the same
    std::this_thread::sleep_for(milliseconds(1000));
    server.Continue();
    if (!WaitToShow(server, "Corked: no", joined)) return true;
    clients = server.Clients();
    for (const Step& step : after_join) {
      if (!step.key.empty()) PressKey(now.display, window, step.key);
      std::string seen;
      EXPECT_TRUE(WaitToShow(server, step.shows, seen)) << step.key << ": " << step.shows << "\n" << seen;
    }
    PressKey(now.display, window, "q");
    return true;
  };
  PlayerRun run = RunPlayer(Target::kX, play, act);
  ASSERT_TRUE(run.acted) << "no window\n" << run.result.err;
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, FileLine(TestClips().long_movie));
  for (const char* property : {"application.name = \"Tolvenik\"", "application.icon_name = \"org.tolvenik.tolvenik\"",
                               "media.role = \"video\"", "media.name = \"long.ogg\""})
    EXPECT_NE(joined.find(property), std::string::npos) << property << "\n" << joined;
  EXPECT_NE(clients.find("application.name = \"Tolvenik\"\n"), std::string::npos) << clients;
  EXPECT_EQ(clients.find("Tolvenik@"), std::string::npos) << clients;
}

// Whether the screensaver of `display` is on now.
bool SaverOn(Display* display) {
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  bool on = XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) && info->state == ScreenSaverOn;
  XFree(info);
  return on;
}

// The screensaver stays off while a movie plays, and may come on once it
// is paused: here it does, which shows that it would have come on before.
TEST(Screensaver, IsHeldOffWhileAMoviePlaysAndNotOncePaused) {
  PrivateXServer x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb cannot start";
  SoundServer server;
  if (server.socket().empty()) GTEST_SKIP() << "pulseaudio cannot start";
  Display* look = XOpenDisplay(x.display().c_str());
  ASSERT_NE(look, nullptr);
  int event, error;
  if (!XScreenSaverQueryExtension(look, &event, &error)) {
    XCloseDisplay(look);
    GTEST_SKIP() << "the X server has no screensaver extension";
  }
  XSetScreenSaver(look, kSaverSeconds, kSaverSeconds, DontPreferBlanking, AllowExposures);
  XSync(look, False);
  Case play = {{TestClips().long_movie}, 0, {}, {}, kLinux, PlayerEnv(x.display(), server)};
  play.within = kRunBound;
  bool on_while_playing = true, on_when_paused = false;
  Act act = [&](const Running& now) {
    if (now.video_windows.empty()) return false;
    std::string seen;
    EXPECT_TRUE(WaitToShow(server, "Corked: no", seen));
    std::this_thread::sleep_for(kSaverWatch);
    on_while_playing = SaverOn(look);
    PressKey(now.display, now.video_windows.front(), "space");
    auto end = std::chrono::steady_clock::now() + Bound(kSaverWatch + kShowsWait);
    while (!on_when_paused && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(100));
      on_when_paused = SaverOn(look);
    }
    PressKey(now.display, now.video_windows.front(), "q");
    return true;
  };
  PlayerRun run = RunPlayer(Target::kX, play, act);
  XCloseDisplay(look);
  ASSERT_TRUE(run.acted) << "no window\n" << run.result.err;
  EXPECT_EQ(run.result.status, 0);
  EXPECT_FALSE(on_while_playing);
  EXPECT_TRUE(on_when_paused);
}

}  // namespace
