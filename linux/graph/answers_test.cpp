#include "linux/graph/answers.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace {

constexpr int64_t kSecond = 1000000;

TEST(PositionWords, ShowMinutesAndSecondsAndHoursOnlyWhereTheMovieHasThem) {
  const struct {
    int64_t position, length;
    const char* words;
  } cases[] = {
      {83 * kSecond, 300 * kSecond, "01:23 / 05:00"},
      {0, 0, "00:00 / 00:00"},
      {83 * kSecond + 999999, 300 * kSecond, "01:23 / 05:00"},  // whole seconds, not rounded up past the length
      {59 * 60 * kSecond + 59 * kSecond, 59 * 60 * kSecond + 59 * kSecond, "59:59 / 59:59"},
      {62 * kSecond, 2 * 3600 * kSecond, "0:01:02 / 2:00:00"},
      {3723 * kSecond, 3600 * kSecond, "1:02:03 / 1:00:00"},
      {90 * kSecond, -1, "01:30"},  // a stream of no known length
      {-5 * kSecond, 60 * kSecond, "00:00 / 01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(PositionWords(c.position, c.length), c.words) << c.position;
}

TEST(VolumeWords, AreWholePerCentWithinTheScale) {
  const struct {
    double volume;
    const char* words;
  } cases[] = {
      {0.8, "Volume 80 %"}, {1.0, "Volume 100 %"}, {0.0, "Volume 0 %"},
      {0.049999, "Volume 5 %"}, {1.2, "Volume 100 %"}, {-0.1, "Volume 0 %"},
  };
  for (const auto& c : cases) EXPECT_EQ(VolumeWords(c.volume), c.words) << c.volume;
}

TEST(TrackWords, CountFromOneAndNameTheTrackByLanguageElseTitle) {
  gst_init(nullptr, nullptr);
  const struct {
    const char* kind;
    int index, count;
    const char* language;
    const char* title;
    const char* words;
  } cases[] = {
      {"Audio", 1, 2, "jpn", "", "Audio 2/2: Japanese"},
      {"Audio", 1, 2, "ja", "", "Audio 2/2: Japanese"},
      {"Subtitles", 0, 3, "en", "Commentary", "Subtitles 1/3: English"},
      {"Subtitles", 0, 3, "fre", "", "Subtitles 1/3: French"},  // the bibliographic code
      {"Subtitles", 2, 3, "", "Commentary", "Subtitles 3/3: Commentary"},
      {"Subtitles", 2, 3, "und", "Signs", "Subtitles 3/3: Signs"},
      {"Audio", 0, 1, "", "", "Audio 1/1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TrackWords(c.kind, c.index, c.count, TrackName(c.language, c.title)), c.words) << c.language;
}

TEST(WordsFor, GivesEveryAnswerWordsOfItsOwn) {
  const Answer answers[] = {Answer::kPaused,          Answer::kPlaying,      Answer::kMuted,
                            Answer::kUnmuted,         Answer::kSubtitlesOff, Answer::kSubtitlesHidden,
                            Answer::kNoOtherSound,    Answer::kNoSubtitles,  Answer::kCannotSeek};
  for (Answer a : answers) {
    EXPECT_STRNE(WordsFor(a), "") << int(a);
    for (Answer b : answers)
      if (a != b) {
        EXPECT_STRNE(WordsFor(a), WordsFor(b));
      }
  }
  EXPECT_STREQ(WordsFor(Answer::kCannotSeek), "Cannot seek in this stream");
}

// The words are set on the overlay and taken off once their while is over,
// and an overlay with no words hands pictures on without looking at them.
TEST(PictureWords, AreShownForAWhileThenTakenAway) {
  gst_init(nullptr, nullptr);
  GstElement* overlay = PictureWords::MakeOverlay();
  if (!overlay) GTEST_SKIP() << "GStreamer has no textoverlay here";
  gst_object_ref_sink(overlay);
  auto text = [&] {
    gchar* words = nullptr;
    gboolean silent = FALSE;
    g_object_get(overlay, "text", &words, "silent", &silent, nullptr);
    std::string said = silent ? "(silent)" : (words ? words : "");
    g_free(words);
    return said;
  };
  EXPECT_EQ(text(), "(silent)");
  PictureWords words(overlay);
  words.Say("Paused", 1000 * kSecond);
  EXPECT_EQ(text(), "Paused");
  EXPECT_FALSE(words.Expire(1000 * kSecond + kSecond));
  words.Say("Volume 80 %", 1001 * kSecond);  // a new answer has its own while
  EXPECT_FALSE(words.Expire(1002 * kSecond));
  EXPECT_EQ(text(), "Volume 80 %");
  EXPECT_TRUE(words.Expire(1003 * kSecond));
  EXPECT_EQ(text(), "(silent)");
  EXPECT_FALSE(words.showing());
  EXPECT_FALSE(words.Expire(1004 * kSecond));
  gst_object_unref(overlay);
  PictureWords none(nullptr);
  none.Say("Paused", 0);
  EXPECT_FALSE(none.Expire(10 * kSecond));
}

}  // namespace
