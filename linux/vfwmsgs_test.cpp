#include "linux/vfwmsgs.h"

#include <cstring>

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace {

TEST(GstErrorsAsHresults, EachFailureHasItsCode) {
  const struct {
    GQuark domain;
    int code;
    HRESULT hr;
  } cases[] = {
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, E_ACCESSDENIED},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_AUTHORIZED, E_ACCESSDENIED},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, E_FAIL},
      {GST_STREAM_ERROR, GST_STREAM_ERROR_TYPE_NOT_FOUND, VFW_E_UNSUPPORTED_STREAM},
      {GST_STREAM_ERROR, GST_STREAM_ERROR_DEMUX, VFW_E_UNSUPPORTED_STREAM},
      {GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, VFW_E_UNSUPPORTED_STREAM},
      {GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND, VFW_E_CANNOT_RENDER},
      {GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, VFW_E_CANNOT_RENDER},
      {GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION, E_FAIL},
      {GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_INIT, E_FAIL},
  };
  for (const auto& c : cases) {
    GError* error = g_error_new_literal(c.domain, c.code, "x");
    EXPECT_EQ(HresultFromGstError(error), c.hr) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(error);
  }
}

TEST(GstErrorsAsHresults, EveryCodeTheGraphGivesHasATextThatFits) {
  for (HRESULT hr : {E_FAIL, E_ACCESSDENIED, E_INVALIDARG, E_POINTER, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                     HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), REGDB_E_CLASSNOTREG, VFW_E_CANNOT_RENDER,
                     VFW_E_UNSUPPORTED_STREAM, VFW_E_WRONG_STATE, VFW_S_PARTIAL_RENDER, VFW_S_VIDEO_NOT_RENDERED,
                     VFW_S_AUDIO_NOT_RENDERED}) {
    const char* text = MediaErrorText(hr);
    ASSERT_NE(text, nullptr) << std::hex << hr;
    EXPECT_LT(strlen(text), static_cast<size_t>(MAX_ERROR_TEXT_LEN));
  }
  EXPECT_EQ(MediaErrorText(0x12345678), nullptr);
}

}  // namespace
