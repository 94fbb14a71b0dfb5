/*
 * Checks the language list, the ranking of names and the choice on disk. The first two run tables
 * of inputs against the exact order expected, while the third fills a temporary folder step by
 * step, each expectation resting on the files made before it. Each test starts GStreamer itself,
 * so it can run alone.
 */
#include "linux/graph/subtitle_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace {

using Names = std::vector<std::string>;

TEST(UserLanguages, FollowLanguageThenTheLocaleAndNoneForC) {
  gst_init(nullptr, nullptr);
  const struct {
    std::map<std::string, std::string> environment;
    Names languages;
  } cases[] = {
      {{{"LANG", "fr_FR.UTF-8"}}, {"fr"}},
      {{{"LANG", "ja_JP.eucJP"}, {"LANGUAGE", "de:en_GB"}}, {"de", "en", "ja"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "pt_BR.UTF-8"}}, {"pt"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "es_ES@euro"}}, {"es"}},
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr"}}, {}},  // as gettext: LANGUAGE does not count in C
      {{{"LANG", "POSIX"}}, {}},
      {{}, {}},
      {{{"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "fr:fra::en"}}, {"fr", "en"}},
  };
  for (const auto& c : cases) EXPECT_EQ(UserLanguages(c.environment), c.languages);
}

TEST(SubtitleNamesFor, TakeTheMoviesNameInTheUsersLanguageFirst) {
  gst_init(nullptr, nullptr);
  // Near misses are mixed in: an unknown kind ("movie.SRT2"), a longer stem ("movie2.srt") and an
  // empty tag ("movie..srt").
  const Names folder = {"movie.mp4",     "movie.srt",  "movie.en.srt", "movie.fr.ass", "movie.fre.vtt",
                        "movie.de.sub",  "movie.SRT2", "movie2.srt",   "other.srt",    "movie..srt",
                        "movie.mp4.srt", "movie.txt",  "movie.en.SRT", "movie.ssa",    ".srt"};
  // For "fr" then "en", both French files rank 0, and ass comes before vtt; "mp4" is no language,
  // so "movie.mp4.srt" ranks 3 with the German one.
  const struct {
    const char* movie;
    Names languages;
    Names names;
  } cases[] = {
      {"movie.mp4",
       {"fr", "en"},
       {"movie.fr.ass", "movie.fre.vtt", "movie.en.SRT", "movie.en.srt", "movie.srt", "movie.ssa", "movie.mp4.srt",
        "movie.de.sub"}},
      {"movie.mp4",
       {},
       {"movie.srt", "movie.ssa", "movie.en.SRT", "movie.en.srt", "movie.mp4.srt", "movie.fr.ass", "movie.fre.vtt",
        "movie.de.sub"}},
      // only the last extension is the movie's kind
      {"movie.mp4.mkv", {}, {"movie.mp4.srt"}},
      {"movie2.mkv", {"en"}, {"movie2.srt"}},
      {"other", {}, {"other.srt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SubtitleNamesFor(c.movie, folder, c.languages), c.names) << c.movie;
}

// On a real folder: a file that cannot be opened, or that is not a file,
// is passed over for the next.
TEST(SubtitleFileBeside, IsTheBestThatCanBeRead) {
  gst_init(nullptr, nullptr);
  char pattern[] = "/tmp/tolvenik-subtitles-XXXXXX";
  // mkdtemp writes the real name over the X's, so the pattern is a writable array, copied only
  // afterwards.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string folder = pattern;
  auto make = [&](const std::string& name) { std::ofstream(folder + "/" + name) << "1\n"; };
  make("a movie.mp4");
  EXPECT_EQ(SubtitleFileBeside(folder + "/a movie.mp4", {"en"}), "");
  make("a movie.srt");
  EXPECT_EQ(SubtitleFileBeside(folder + "/a movie.mp4", {"en"}), "file://" + folder + "/a%20movie.srt");
  // The FIFO and the directory both outrank "a movie.srt" for English, so the unchanged answer
  // below shows that both were passed over.
  ASSERT_EQ(mkfifo((folder + "/a movie.en.srt").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((folder + "/a movie.en.ass").c_str(), 0700), 0);
  EXPECT_EQ(SubtitleFileBeside(folder + "/a movie.mp4", {"en"}), "file://" + folder + "/a%20movie.srt");
  // Root can open a file whatever its mode, so this step would fail there.
  if (geteuid() != 0) {
    make("a movie.en.vtt");
    chmod((folder + "/a movie.en.vtt").c_str(), 0);
    EXPECT_EQ(SubtitleFileBeside(folder + "/a movie.mp4", {"en"}), "file://" + folder + "/a%20movie.srt");
  }
  EXPECT_EQ(SubtitleFileBeside(folder + "/", {}), "");
  EXPECT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
}

}  // namespace
