#include "report/error_dialogs.h"

#include <string>

#include <dshow.h>
#include <gtest/gtest.h>

namespace {

// With no display the dialog's caption and text go to stderr.
std::string Shown(void (*show)()) {
  testing::internal::CaptureStderr();
  show();
  return testing::internal::GetCapturedStderr();
}

TEST(ErrorDialogs, ShowThePlatformsTextAsItIs) {
  // the system text keeps its line break; nothing is added or trimmed
  EXPECT_EQ(Shown([] { ShowSystemError(ERROR_INSUFFICIENT_BUFFER); }),
            "error message: The path is longer than 255 characters.\n");
  EXPECT_EQ(Shown([] { ShowMediaError(VFW_E_CANNOT_RENDER); }),
            "error message: No decoder for the streams in this file is installed.\n");
}

TEST(ErrorDialogs, ShowTheCodeWhenThePlatformHasNoText) {
  EXPECT_EQ(Shown([] { ShowSystemError(12345); }), "error message: System error 12345.\n");
  EXPECT_EQ(Shown([] { ShowMediaError(static_cast<HRESULT>(0x8badf00d)); }),
            "error message: Media error 0x8BADF00D.\n");
}

}  // namespace
