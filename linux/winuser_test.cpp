#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

#include "tests/child_process.h"

namespace {

enum class Closing { kReturn, kEscape, kCloseBox };

// Shows a dialog on the test display and closes it the way asked, from
// another thread, as the user would; `seen` tells whether it was there.
int ShowAndClose(Closing closing, bool& seen) {
  std::string display = TestDisplay();
  seen = false;
  std::thread user([&] {
    for (int tries = 0; tries < 200; ++tries) {
      std::vector<std::string> found = FindWindows(display, "error message");
      if (found.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      seen = true;
      if (closing == Closing::kCloseBox)
        RequestClose(display, found.front());
      else
        PressKey(display, found.front(), closing == Closing::kReturn ? "Return" : "Escape");
      return;
    }
  });
  int result = MessageBoxA(nullptr, "The text.\n", "error message", MB_OK | MB_ICONERROR);
  user.join();
  return result;
}

TEST(MessageBoxA, EveryWayOfClosingItIsOkAndTheDialogIsGoneAfter) {
  if (TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  setenv("DISPLAY", TestDisplay().c_str(), 1);
  for (Closing closing : {Closing::kReturn, Closing::kEscape, Closing::kCloseBox}) {
    bool seen = false;
    EXPECT_EQ(ShowAndClose(closing, seen), IDOK);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(FindWindows(TestDisplay(), "error message").empty());
  }
}

}  // namespace
