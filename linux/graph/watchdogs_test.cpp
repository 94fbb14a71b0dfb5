/*
 * Runs one table of stream states through NothingLeftToPlay and compares each answer with the one
 * expected. Several rows sit on the two sides of a limit, such as quiet for 10 s and for 9 s with
 * nothing due, so a change to that limit or to its comparison shows up as a failed row.
 */
#include "linux/graph/watchdogs.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kS = 1000 * 1000 * 1000;
constexpr int64_t kHour = 3600 * kS;

TEST(Watchdogs, EndOnlyWhatNothingMoreWillComeTo) {
  const struct {
    const char* what;
    // Fields a row leaves out keep the defaults of FlowFacts: -1, which is unknown, or for `ahead`
    // nothing due.
    FlowFacts facts;
    bool ends;
  } cases[] = {
      {"playing", {.quiet = 0, .ahead = kS / 10, .opened = 60 * kS, .position = 5 * kS, .length = 60 * kS}, false},
      {"a slideshow's next picture 12 s away",
       {.quiet = 11 * kS, .ahead = kS, .opened = 36 * kS, .position = 11 * kS, .length = 36 * kS},
       false},
      {"a slideshow's last picture shown for 20 s",
       {.quiet = 30 * kS, .ahead = 5 * kS, .opened = 60 * kS, .position = 55 * kS, .length = 60 * kS},
       false},
      {"a tag due hours after a 1 s movie",
       {.quiet = 10 * kS, .ahead = 1188 * kHour, .opened = kS, .position = 3 * kS, .length = 1188 * kHour},
       true},
      {"the same, before the quiet bound",
       {.quiet = 9 * kS, .ahead = 1188 * kHour, .opened = kS, .position = 3 * kS, .length = 1188 * kHour},
       false},
      {"nothing due, quiet for 10 s",
       {.quiet = 10 * kS, .ahead = -kS, .opened = 60 * kS, .position = 20 * kS, .length = 60 * kS},
       true},
      {"nothing due, quiet for 9 s",
       {.quiet = 9 * kS, .opened = 60 * kS, .position = 20 * kS, .length = 60 * kS},
       false},
      {"a length unknown, quiet for 10 s", {.quiet = 10 * kS, .ahead = kS}, true},
      {"past the end, quiet for 2 s", {.quiet = 2 * kS, .opened = kS, .position = 4 * kS, .length = kS}, true},
      {"just at the end, quiet for 2 s", {.quiet = 2 * kS, .opened = kS, .position = 2 * kS, .length = kS}, false},
      {"past the end, quiet for 1 s", {.quiet = kS, .opened = kS, .position = 4 * kS, .length = kS}, false},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's text says which one failed.
  for (const auto& c : cases) EXPECT_EQ(NothingLeftToPlay(c.facts), c.ends) << c.what;
}

}  // namespace
