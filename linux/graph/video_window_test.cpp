#include "linux/graph/video_window.h"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Presses in a row, each the first of two or the second; a third quick one
// starts again, and the display's clock may wrap between two.
TEST(DoubleClick, IsTwoPressesCloseInTimeAndPlace) {
  const struct {
    const char* what;
    std::vector<std::tuple<unsigned, int, int>> presses;
    std::vector<bool> seconds;
  } cases[] = {
      {"quick", {{1000, 10, 10}, {1300, 12, 9}}, {false, true}},
      {"slow", {{1000, 10, 10}, {1401, 10, 10}}, {false, false}},
      {"apart", {{1000, 10, 10}, {1100, 16, 10}}, {false, false}},
      {"three", {{1000, 10, 10}, {1100, 10, 10}, {1200, 10, 10}, {1300, 10, 10}}, {false, true, false, true}},
      {"slow then quick", {{1000, 10, 10}, {2000, 10, 10}, {2100, 10, 10}}, {false, false, true}},
      {"across the wrap", {{0xffffff00u, 10, 10}, {0x40, 10, 10}}, {false, true}},
  };
  for (const auto& c : cases) {
    DoubleClick click;
    for (size_t i = 0; i < c.presses.size(); ++i) {
      auto [time, x, y] = c.presses[i];
      EXPECT_EQ(click.Press(time, x, y), c.seconds[i]) << c.what << ", press " << i + 1;
    }
  }
}

}  // namespace
