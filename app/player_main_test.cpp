/*
 * Runs PlayerMain whole against a recorded graph and checks the exit status, the stderr text and
 * the path that reached the graph. Tests that convert a path set LC_ALL first, since the charset
 * is read from the environment at each conversion, and remove it afterwards so that later tests
 * don't inherit it.
 */
#include "app/player_main.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <dshow.h>
#include <gtest/gtest.h>

#include "tests/recording_graph.h"
#include "tests/texts.h"

namespace {

struct Outcome {
  int status;
  std::string errors;
};

// Runs PlayerMain with a recording graph standing in for the real one.
Outcome Main(std::vector<std::string> args, GraphRecord& record) {
  // The pointers refer into args, a by-value copy, so the strings are writable and outlive the
  // call.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // Ends argv with a null as for a real main; argc, taken from args, leaves it out.
  argv.push_back(nullptr);
  CoInitialize(nullptr);
  RecordingGraphClass graph_class(&record);
  testing::internal::CaptureStderr();
  int status = PlayerMain(static_cast<int>(args.size()), argv.data());
  std::string errors = testing::internal::GetCapturedStderr();
  CoUninitialize();
  return {status, errors};
}

// from what the program prints, not from the test's own copy of the texts
TEST(PlayerMain, ThePlaysBannerIsTheUsageTextsFirstLine) {
  GraphRecord usage_record, play_record;
  std::string usage = Main({"Tolvenik"}, usage_record).errors;
  setenv("LC_ALL", "C.UTF-8", 1);
  std::string play = Main({"Tolvenik", "movie.mp4"}, play_record).errors;
  unsetenv("LC_ALL");
  // The + 1 keeps the newline, so the file line can follow directly.
  std::string banner = usage.substr(0, usage.find('\n') + 1);
  EXPECT_EQ(play, banner + "file:movie.mp4.\n");
}

TEST(PlayerMain, WithoutArgumentPrintsUsageOnly) {
  GraphRecord record;
  Outcome run = Main({"Tolvenik"}, record);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, kUsage);
  EXPECT_TRUE(record.calls.empty());
}

TEST(PlayerMain, PrintsBannerAndArgumentBytesThenPlaysTheConvertedPath) {
  // The path limit counts the ending zero: 255 letters fill 256 units exactly, and 253 letters
  // plus a surrogate pair come to the same. The empty argument still converts to one unit, the
  // zero, so it is played rather than reported as a failure.
  const struct {
    std::string arg;
    std::u16string path;
  } cases[] = {
      {"movie.mp4", u"movie.mp4"},
      {"", u""},
      {"%s%n %x 100%.mp4", u"%s%n %x 100%.mp4"},
      {"-x.mp4", u"-x.mp4"},
      {"\xe5\x8b\x95\xe7\x94\xbb \xf0\x9f\x98\x80.mp4", u"\u52d5\u753b \U0001F600.mp4"},
      {std::string(255, 'a'), std::u16string(255, u'a')},
      {std::string(253, 'a') + "\xf0\x9f\x98\x80", std::u16string(253, u'a') + u"\U0001F600"},
  };
  setenv("LC_ALL", "C.UTF-8", 1);
  for (const auto& c : cases) {
    GraphRecord record;
    Outcome run = Main({"Tolvenik", c.arg, "ignored", "--also-ignored"}, record);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, FileLine(c.arg));
    EXPECT_EQ(record.rendered_path, c.path);
  }
  unsetenv("LC_ALL");
}

TEST(PlayerMain, PathThatCannotBeConvertedIsShownAndEndsTheRun) {
  // 256 letters need 257 units with the zero, one too many.
  const struct {
    std::string arg;
    std::string text;
  } cases[] = {
      {std::string(256, 'a'), "The path is longer than 255 characters.\n"},
      // the surrogate pair would need units 255 and 256
      {std::string(254, 'a') + "\xf0\x9f\x98\x80", "The path is longer than 255 characters.\n"},
      {"bad\xff.mp4", "The path holds bytes that are not valid in the locale's character set.\n"},
  };
  setenv("LC_ALL", "C.UTF-8", 1);
  for (const auto& c : cases) {
    GraphRecord record;
    Outcome run = Main({"Tolvenik", c.arg}, record);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.errors, kDialogOnStderr + c.text);
    EXPECT_TRUE(record.calls.empty());
  }
  unsetenv("LC_ALL");
}

}  // namespace
