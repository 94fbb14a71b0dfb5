// Kinds of file that GStreamer's own choice of elements failed on, and the
// kinds it always played, each made here with ffmpeg or byte by byte and
// played by the built player: every one to its end, with no word beyond
// the file line; and files that cannot be played, each said in the
// player's own words.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/harness.h"
#include "tests/old_quicktime.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct Format {
  std::string name;       // the file's name; its extension tells ffmpeg the container
  std::string make = {};  // ffmpeg's arguments before the output; @NAME is another row's file
  milliseconds length = {};
  bool picture = false;                              // has video, which must reach the window
  bool (*write)(const std::string& path) = nullptr;  // made by this instead of ffmpeg
  std::string words = {};                            // for a file that cannot be played, the dialog's
};

// A PCM WAV of a 440 Hz tone, as writers other than ffmpeg lay them out.
struct Wav {
  int channels = 1;
  int bits = 16;
  int rate = 8000;
  int frames = 16000;
  int block = 0;      // the header's block size; 0 for the samples' own
  int byte_rate = 0;  // the header's; 0 for the samples' own
  bool rifx = false;  // big-endian, RIFX
  bool data = true;   // a data chunk, after the fmt chunk
};

std::string Le(uint64_t value, int bytes, bool big_endian = false) {
  std::string out(bytes, '\0');
  for (int i = 0; i < bytes; ++i) out[big_endian ? bytes - 1 - i : i] = char(value >> (8 * i));
  return out;
}

bool WriteWav(const std::string& path, const Wav& wav) {
  const int bytes = wav.bits / 8;
  std::string samples;
  for (int i = 0; i < wav.frames; ++i) {
    double level = 0.3 * std::sin(2 * M_PI * 440 * i / wav.rate);
    int64_t value =
        bytes == 1 ? int64_t(128 + 127 * level) : int64_t(level * double((uint64_t(1) << (wav.bits - 1)) - 1));
    for (int c = 0; c < wav.channels; ++c) samples += Le(uint64_t(value), bytes, wav.rifx);
  }
  const int block = wav.block ? wav.block : wav.channels * bytes;
  auto n = [&](uint64_t value, int size) { return Le(value, size, wav.rifx); };
  std::string body = "WAVEfmt " + n(16, 4) + n(1, 2) + n(wav.channels, 2) + n(wav.rate, 4) +
                     n(wav.byte_rate ? wav.byte_rate : wav.rate * block, 4) + n(block, 2) + n(wav.bits, 2);
  // RIFF pads a chunk of an odd size with a byte
  if (wav.data) body += "data" + n(samples.size(), 4) + samples + std::string(samples.size() % 2, '\0');
  std::ofstream out(path, std::ios::binary);
  out << (wav.rifx ? "RIFX" : "RIFF") << n(body.size(), 4) << body;
  return bool(out.flush());
}

// The bytes of a file made by ffmpeg, changed at one place.
bool FfmpegAndPatch(const std::string& path, const std::string& make, size_t at, const std::string& bytes) {
  std::vector<std::string> args;
  std::istringstream in(make);
  for (std::string word; in >> word;) args.push_back(word);
  args.push_back(path);
  if (Ffmpeg(args).status != 0) return false;
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(std::streamoff(at));
  file << bytes;
  return bool(file.flush());
}

bool WriteWavWithoutData(const std::string& path) { return WriteWav(path, {.data = false}); }

// 13 bytes: the RIFF header and the first of "fmt "
bool WriteCutShortWav(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  return bool(out << "RIFF" << Le(36, 4) << "WAVEf");
}

bool WriteXmlFeed(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  return bool(out << "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>x</title></channel></rss>\n");
}

// Its header's count of objects one more than it holds, as some writers
// count the data object after it: ffmpeg's header holds 6.
constexpr size_t kAsfObjectCountAt = 24;
constexpr int kAsfHeaderObjects = 6;

// 2 s of a test picture and a tone, for the rows that need both.
const std::string kMovie =
    "-f lavfi -i testsrc=size=160x120:rate=15:duration=2 -f lavfi -i sine=frequency=440:duration=2 ";
const std::string kTone = "-f lavfi -i sine=frequency=440:duration=2 ";

const std::vector<Format>& Formats() {
  static const std::vector<Format> formats = {
      // what GStreamer alone failed on
      {"wmv2 wma2.wmv", kMovie + "-c:v wmv2 -c:a wmav2", milliseconds(2000), true},
      {"a-law.aifc", kTone + "-c:a pcm_alaw -f aiff", milliseconds(2000)},
      {"mu-law.aifc", kTone + "-c:a pcm_mulaw -f aiff", milliseconds(2000)},
      // 1152 samples at 48 kHz, 192 bytes
      {"one frame.mp2", "-f lavfi -i sine=sample_rate=48000:duration=1 -ac 1 -c:a mp2 -b:a 64k -frames:a 1",
       milliseconds(24)},
      {"ms adpcm.wav", "-f lavfi -i sine=frequency=440:duration=3.3 -c:a adpcm_ms", milliseconds(3300)},
      {"ima adpcm.wav", "-f lavfi -i sine=frequency=440:duration=3.3 -c:a adpcm_ima_wav", milliseconds(3300)},
      {"vp9 pcm.avi", kMovie + "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -pix_fmt yuv420p -c:a pcm_s16le",
       milliseconds(2000), true},
      {"rpza qdm2.mov", "", kOldQuickTimeLength, true, WriteOldQuickTime},
      {"cinepak pcm.mov", kMovie + "-c:v cinepak -c:a pcm_s16le", milliseconds(2000), true},
      // copied from QuickTime, the Matroska codec is V_QUICKTIME
      {"cinepak pcm.mkv", "-i @cinepak pcm.mov -c copy", milliseconds(2000), true},
      {"odd data.wav", "", milliseconds(2000), false,
       [](const std::string& path) { return WriteWav(path, {.bits = 8, .frames = 16001}); }},
      {"three channels.wav", "", milliseconds(2000), false,
       [](const std::string& path) { return WriteWav(path, {.channels = 3}); }},
      {"three channels 24 bit.wav", "", milliseconds(2000), false,
       [](const std::string& path) { return WriteWav(path, {.channels = 3, .bits = 24}); }},
      {"24 bit block of 8.wav", "", milliseconds(2000), false,
       [](const std::string& path) { return WriteWav(path, {.channels = 2, .bits = 24, .block = 8}); }},
      // at this rate the sound would last 77 s
      {"wrong byte rate.wav", "", milliseconds(2000), false,
       [](const std::string& path) { return WriteWav(path, {.channels = 2, .bits = 24, .byte_rate = 1234}); }},
      {"rifx 24 bit.wav", "", milliseconds(2000), false,
       [](const std::string& path) { return WriteWav(path, {.channels = 2, .bits = 24, .rifx = true}); }},
      {"64 bit.wav", "", milliseconds(2000), false,
       [](const std::string& path) { return WriteWav(path, {.bits = 64}); }},
      {"prompt.gsm", "-f lavfi -i sine=frequency=440:duration=2:sample_rate=8000 -c:a libgsm -f gsm",
       milliseconds(2000)},
      {"prompt.g722", "-f lavfi -i sine=frequency=440:duration=2:sample_rate=16000 -c:a g722 -f g722",
       milliseconds(2000)},
      {"data counted in header.asf", "", milliseconds(2000), true,
       [](const std::string& path) {
         return FfmpegAndPatch(path, kMovie + "-c:v wmv2 -c:a wmav2 -f asf", kAsfObjectCountAt,
                               Le(kAsfHeaderObjects + 1, 4));
       }},
      {"rpza png qdm2.mov", "", kOldQuickTimeLength, true, WriteOldQuickTimeChangingCodec},
      // what it always played
      {"theora vorbis.ogg", kMovie + "-c:v libtheora -c:a libvorbis", milliseconds(2000), true},
      {"h264 vorbis.mkv", kMovie + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a libvorbis", milliseconds(2000),
       true},
      {"mjpeg pcm.avi", kMovie + "-c:v mjpeg -c:a pcm_s16le", milliseconds(2000), true},
      {"h264 aac.mp4", kMovie + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac", milliseconds(2000), true},
      {"vp9 opus.webm", kMovie + "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -pix_fmt yuv420p -c:a libopus",
       milliseconds(2000), true},
      {"av1 opus.webm", kMovie + "-c:v libsvtav1 -preset 12 -pix_fmt yuv420p -c:a libopus", milliseconds(2000), true},
      {"av1 10 bit aac.mp4", kMovie + "-c:v libsvtav1 -preset 12 -pix_fmt yuv420p10le -c:a aac", milliseconds(2000),
       true},
      {"sound.flac", kTone + "-c:a flac", milliseconds(2000)},
      {"sound.mp3", kTone + "-c:a libmp3lame", milliseconds(2000)},
      // what cannot be played, and says why
      {.name = "no data.wav", .write = WriteWavWithoutData, .words = "\"no data.wav\" holds no sound."},
      {.name = "cut short.wav",
       .write = WriteCutShortWav,
       .words = "\"cut short.wav\" holds too little data to be a movie."},
      {.name = "feed.spx",
       .write = WriteXmlFeed,
       .words = "\"feed.spx\" cannot be played: This appears to be a text file."},
  };
  return formats;
}

// ffmpeg's arguments are split at spaces; a row's file names hold spaces,
// so each @NAME runs to the next option.
std::vector<std::string> Arguments(const std::string& make, const std::string& folder) {
  std::vector<std::string> words;
  std::istringstream in(make);
  for (std::string word; in >> word;) {
    if (!words.empty() && words.back()[0] == '@' && word[0] != '-')
      words.back() += " " + word;
    else
      words.push_back(word);
  }
  for (std::string& word : words)
    if (word[0] == '@') word = folder + "/" + word.substr(1);
  return words;
}

// The files, made once in a folder of the test's own.
class Files : public testing::Environment {
 public:
  static const std::string& Folder() { return folder_; }

  void SetUp() override {
    folder_ = TestFolder() + "/formats";
    ASSERT_TRUE(fs::create_directories(folder_));
    for (const Format& format : Formats()) {
      if (format.write) {
        ASSERT_TRUE(format.write(folder_ + "/" + format.name)) << format.name;
        continue;
      }
      std::vector<std::string> args = Arguments(format.make, folder_);
      args.push_back(folder_ + "/" + format.name);
      ChildResult made = Ffmpeg(args);
      ASSERT_EQ(made.status, 0) << "ffmpeg (Debian's ffmpeg package) could not make " << format.name << ": "
                                << made.err;
    }
  }
  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

 private:
  static std::string folder_;
};
std::string Files::folder_;

// Start, preroll and teardown, with several players at once on a small
// machine.
constexpr milliseconds kSlack{6000};
// The same, before a file counts as played to its end.
constexpr milliseconds kEarly{200};
// A few players at a time; on X each one's windows are told apart by their
// _NET_WM_PID.
constexpr int kPlayersAtOnce = 4;

// A row for each file: it plays to its end with no word, and, where there
// is a display, its picture reaches the video window; or it cannot be
// played, and the one dialog says why. Named from its folder, so that the
// words fit.
Case Played(const Format& format) {
  if (!format.words.empty()) {
    Case c = {{format.name}, 0, Shown{format.words + "\n"}};
    c.cwd = Files::Folder();
    return c;
  }
  Case c = {{Files::Folder() + "/" + format.name}, 0, {}, format.length - kEarly};
  c.video = format.picture;
  c.within = kEarly + kSlack;
  return c;
}

class PlayedFormats : public TargetTest {};

// A file whose video no decoder took plays its sound alone and shows none.
TEST_P(PlayedFormats, EachPlaysToItsEndWithNoWord) {
  const std::vector<Format>& formats = Formats();
  std::vector<Case> rows;
  for (const Format& format : formats) rows.push_back(Played(format));
  std::vector<PlayerRun> runs = RunPlayers(GetParam(), rows, kPlayersAtOnce);
  for (size_t row = 0; row < runs.size(); ++row) {
    SCOPED_TRACE(formats[row].name);
    Expect(GetParam(), Played(formats[row]), runs[row]);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, PlayedFormats, testing::ValuesIn(LinuxTargets()), TargetParamName);

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new Files);
  return RUN_ALL_TESTS();
}
