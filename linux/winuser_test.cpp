#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <windows.h>

#include "tests/child_process.h"

// last: its macros (None, Bool) would rename what the others declare
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

enum class Closing { kReturn, kEscape, kCloseBox };

// The WM_CLASS of `window` on `display`: its instance name and its class.
std::pair<std::string, std::string> ClassOf(const std::string& display, const std::string& window) {
  std::pair<std::string, std::string> names;
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return names;
  XClassHint hint = {};
  if (XGetClassHint(x, std::strtoul(window.c_str(), nullptr, 10), &hint)) {
    names = {hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  XCloseDisplay(x);
  return names;
}

// Shows a dialog on the test display and closes it the way asked, from
// another thread, as the user would; `seen` tells whether it was there,
// `names` its WM_CLASS.
int ShowAndClose(Closing closing, bool& seen, std::pair<std::string, std::string>& names) {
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
      names = ClassOf(display, found.front());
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
    std::pair<std::string, std::string> names;
    EXPECT_EQ(ShowAndClose(closing, seen, names), IDOK);
    EXPECT_TRUE(seen);
    // the program's class, as its video window and desktop entry have it;
    // an instance name other than the video window's "tolvenik"
    EXPECT_EQ(names.first, "org.tolvenik.tolvenik");
    EXPECT_EQ(names.second, "Tolvenik");
    EXPECT_TRUE(FindWindows(TestDisplay(), "error message").empty());
  }
}

}  // namespace
