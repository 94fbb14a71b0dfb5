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
      {0.8, "Volume 80 %"},     {1.0, "Volume 100 %"}, {0.0, "Volume 0 %"},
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
  const Answer answers[] = {Answer::kPaused,       Answer::kPlaying,      Answer::kMuted,
                            Answer::kUnmuted,      Answer::kSubtitlesOff, Answer::kSubtitlesHidden,
                            Answer::kNoOtherSound, Answer::kNoSubtitles,  Answer::kCannotSeek};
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
// counted from the first picture that carries them; an overlay with no words
// hands pictures on without looking at them.
TEST(PictureWords, AreShownForAWhileFromTheirFirstPicture) {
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
  {
    PictureWords words;
    words.Use(overlay);
    const int64_t said = 1000 * kSecond;
    words.Say("Paused", said);
    EXPECT_EQ(text(), "Paused");
    // no picture yet: a seek may be bringing one
    EXPECT_FALSE(words.Expire(said + 3 * kSecond));
    words.Passed(said + 3 * kSecond);
    words.Passed(said + 4 * kSecond);  // the first picture counts
    EXPECT_FALSE(words.Expire(said + 4 * kSecond));
    EXPECT_TRUE(words.Expire(said + 4 * kSecond + kSecond / 2));
    EXPECT_EQ(text(), "(silent)");
    EXPECT_FALSE(words.showing());
    EXPECT_FALSE(words.Expire(said + 10 * kSecond));
    // new words have a while of their own; words no picture carries go in time
    words.Say("Volume 80 %", said + 20 * kSecond);
    words.Say("Volume 75 %", said + 21 * kSecond);
    EXPECT_EQ(text(), "Volume 75 %");
    EXPECT_FALSE(words.Expire(said + 22 * kSecond));
    EXPECT_TRUE(words.Expire(said + 40 * kSecond));
  }
  gst_object_unref(overlay);
  PictureWords none;
  none.Use(nullptr);
  none.Say("Paused", 0);
  EXPECT_FALSE(none.Expire(10 * kSecond));
}

}  // namespace
