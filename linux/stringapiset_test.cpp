/*
 * Runs the conversion of locale text to UTF-16 under several charsets, and checks the last error
 * and the message texts that go with it. A conversion test picks its charset through Locale, and
 * Convert gathers what one call gave: units, error and text. Locale changes the environment of the
 * whole process, so these tests cannot run side by side in one process.
 */
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

#include "linux/common/codepage.h"

namespace {

// Sets the locale variables for one test and clears them after.
class Locale {
 public:
  // A null value unsets its variable, so that the tester's own locale does not leak in; an empty
  // string is set as it is, which is a case of its own.
  Locale(const char* all, const char* ctype = nullptr, const char* lang = nullptr) {
    Set("LC_ALL", all);
    Set("LC_CTYPE", ctype);
    Set("LANG", lang);
  }
  ~Locale() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) unsetenv(name);
  }

 private:
  static void Set(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
};

// `text` leaves out the terminator that `units` counts, and is empty when the call failed.
struct Result {
  int units;
  DWORD error;
  std::u16string text;
};

Result Convert(const std::string& bytes) {
  WCHAR out[256];
  // Units that are counted but not written show up as 0xABAB in the text.
  memset(out, 0xAB, sizeof out);
  // An error left by an earlier call must not pass for this one's.
  SetLastError(0);
  int units = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, bytes.c_str(), -1, out, 256);
  DWORD error = GetLastError();
  return {units, error, units > 0 ? std::u16string(out, units - 1) : std::u16string()};
}

// Where several variables are set, LC_ALL goes before LC_CTYPE, and LC_CTYPE before LANG.
TEST(MultiByteToWideChar, ConvertsInTheEnvironmentsCharset) {
  const struct {
    const char* all;
    const char* ctype;
    const char* lang;
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"C.UTF-8", nullptr, nullptr, "a\xc3\xa9\xe5\x8b\x95", u"a\u00e9\u52d5"},
      {"en_US.utf8", nullptr, nullptr, "\xf0\x9f\x98\x80", u"\U0001F600"},
      {nullptr, nullptr, nullptr, "\xc3\xa9", u"\u00e9"},  // no locale: C, as UTF-8
      {"POSIX", nullptr, nullptr, "\xc3\xa9", u"\u00e9"},
      {nullptr, "ja_JP.SJIS", "en_US.UTF-8", "\x93\xae\x89\xe6", u"\u52d5\u753b"},
      {nullptr, nullptr, "ja_JP.SJIS", "\x82\xc5 \xb1", u"\u3067 \uff71"},
      {"ja_JP.SJIS", nullptr, "en_US.UTF-8", "\x82\xc5", u"\u3067"},  // LC_ALL wins
      {"de_DE.ISO-8859-1@euro", nullptr, nullptr, "\xe9", u"\u00e9"},
      {"", "", "", "", u""},
  };
  for (const auto& c : cases) {
    Locale locale(c.all, c.ctype, c.lang);
    Result result = Convert(c.bytes);
    EXPECT_EQ(result.text, c.text) << c.bytes;
    // Units, not characters: U+1F600 is a surrogate pair, so with the terminator it gives 3.
    EXPECT_EQ(result.units, static_cast<int>(c.text.size() + 1)) << c.bytes;
  }
  // Null only asks for the locale; a C program starts in "C", so another name would mean that
  // something had called setlocale.
  EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C") << "the process's locale must stay as it was";
}

// Convert's buffer holds 256 units: 253 letters, a pair and the terminator fill it exactly, while
// 254 letters make 257 and fail.
TEST(MultiByteToWideChar, Takes255UnitsAndTheTerminatorButNoMore) {
  Locale locale("C.UTF-8");
  const std::string pair = "\xf0\x9f\x98\x80";  // two units
  const struct {
    std::string bytes;
    int units;
    DWORD error;
  } cases[] = {
      {std::string(255, 'a'), 256, 0},
      {std::string(256, 'a'), 0, ERROR_INSUFFICIENT_BUFFER},
      {std::string(253, 'a') + pair, 256, 0},
      {std::string(254, 'a') + pair, 0, ERROR_INSUFFICIENT_BUFFER},
      {std::string(4000, 'a'), 0, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& c : cases) {
    Result result = Convert(c.bytes);
    EXPECT_EQ(result.units, c.units) << c.bytes.size();
    if (c.units == 0) {
      EXPECT_EQ(result.error, c.error) << c.bytes.size();
    }
  }
}

TEST(MultiByteToWideChar, FillsTheBufferBeforeReportingItTooSmall) {
  Locale locale("C.UTF-8");
  WCHAR out[4];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, "abcdef", -1, out, 4), 0);
  // Read by length, as the four units that fit of the seven carry no terminator.
  EXPECT_EQ(std::u16string(out, 4), u"abcd");
}

// One bad sequence fails the whole text: the valid "ab" or "abc" before it is not returned as a
// shorter result.
TEST(MultiByteToWideChar, RejectsBytesNotValidInTheCharset) {
  const struct {
    const char* locale;
    std::string bytes;
  } cases[] = {
      {"C.UTF-8", "\xff"},         {"C.UTF-8", "ab\xe3\x81"},  // cut short
      {"C.UTF-8", "\xed\xa0\x80"},                             // a surrogate written as UTF-8
      {"C.UTF-8", "\xc0\xaf"},                                 // overlong
      {"ja_JP.SJIS", "abc\x82"},                               // lone lead byte
  };
  for (const auto& c : cases) {
    Locale locale(c.locale);
    Result result = Convert(c.bytes);
    EXPECT_EQ(result.units, 0) << c.bytes;
    EXPECT_EQ(result.error, ERROR_NO_UNICODE_TRANSLATION) << c.bytes;
  }
}

// The arguments are checked before the charset is looked up, so no Locale is needed.
TEST(MultiByteToWideChar, RejectsWhatItDoesNotSupport) {
  WCHAR out[8];
  EXPECT_EQ(MultiByteToWideChar(65001, 0, "a", -1, out, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, nullptr, -1, out, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(GetLastError, IsKeptPerThread) {
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  // Starts as a value other than ERROR_SUCCESS, so the test passes only if the thread stored its
  // own.
  DWORD seen = 1;
  std::thread([&] { seen = GetLastError(); }).join();
  EXPECT_EQ(seen, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(FormatMessageA, AllocatesTheTextForACodeAndLocalFreeFreesIt) {
  for (DWORD code : {ERROR_INSUFFICIENT_BUFFER, ERROR_NO_UNICODE_TRANSLATION, ERROR_INVALID_PARAMETER}) {
    LPSTR text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of `text`,
    // hence the cast; the call stores the new block there, and the caller frees it.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                                  LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(length, strlen(text));
    EXPECT_GT(length, 1u);
    EXPECT_EQ(text[length - 1], '\n');
    EXPECT_EQ(LocalFree(text), nullptr);
  }
}

TEST(FormatMessageA, FailsForUnknownCodesAndOtherFlags) {
  LPSTR text = nullptr;
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 99999,
                           LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&text), 0, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  // A failed call leaves the pointer null, so there is nothing to free.
  EXPECT_EQ(text, nullptr);
  char buffer[64];
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_INSUFFICIENT_BUFFER, LANG_USER_DEFAULT, buffer,
                           sizeof buffer, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace

namespace {

// CP932 has two byte forms of some characters; a file is named by one.
TEST(MultiByteToWideChar, TheBytesOfAPathComeBackAsTheyWere) {
  Locale locale("ja_JP.CP932");
  for (std::string bytes : {"\xed\x40.ogg", "\xfa\x5c.ogg", "\x87\x90.ogg", "\x81\xe0.ogg"}) {
    Result converted = Convert(bytes);
    ASSERT_GT(converted.units, 0);
    std::string back;
    // WideToAnsi sees only the UTF-16, which is the same for "\xed\x40.ogg" and "\xfa\x5c.ogg", so
    // the right bytes can come only from the conversion remembered just before.
    ASSERT_TRUE(WideToAnsi(converted.text.c_str(), back));
    EXPECT_EQ(back, bytes);
  }
  // another text has its own conversion
  std::string back;
  // Without ".ogg" this is not the text last converted, so it gets the charset's usual form,
  // although "\xed\x40" stands for the same character.
  ASSERT_TRUE(WideToAnsi(u"\u7e8a", back));
  EXPECT_EQ(back, "\xfa\x5c");
}

}  // namespace
