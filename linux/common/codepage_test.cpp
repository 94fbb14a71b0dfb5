/*
 * Checks that AnsiToUtf8 turns broken input into valid UTF-8, with one replacement for each byte
 * that does not convert, in a UTF-8 and a Shift_JIS locale.
 */
#include "linux/common/codepage.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

const std::string kReplacement = "\xef\xbf\xbd";

TEST(AnsiToUtf8, GivesUtf8WhateverTheBytes) {
  // In the Shift_JIS case 93 AE is a whole character and 82 a lead byte with nothing after it, so
  // only 82 is replaced.
  const struct {
    const char* locale;
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"C.UTF-8", "a\xc3\xa9", "a\xc3\xa9"},
      {"C.UTF-8",
       "a\xff"
       "b",
       "a" + kReplacement + "b"},
      // past U+10FFFF: four bytes, none of them a character
      {"C.UTF-8", "\xf7\x9a\x9a\x9a", kReplacement + kReplacement + kReplacement + kReplacement},
      {"C.UTF-8", "\xf4\x90\x80\x80.", kReplacement + kReplacement + kReplacement + kReplacement + "."},
      {"ja_JP.SJIS", "\x93\xae\x82", "\xe5\x8b\x95" + kReplacement},
  };
  for (const auto& c : cases) {
    setenv("LC_ALL", c.locale, 1);
    EXPECT_EQ(AnsiToUtf8(c.bytes), c.utf8) << c.bytes;
  }
  unsetenv("LC_ALL");
}

}  // namespace
