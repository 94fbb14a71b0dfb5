// The path conversion on random bytes, in UTF-8 and in Shift_JIS: what
// converts must convert back to the same, a path fits its 256 units exactly
// when it should, and the text for dialogs is always UTF-8. The first byte
// picks the charset and the direction; the rest is the text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

#include "linux/common/codepage.h"

namespace {

constexpr int kPathUnits = 256;
constexpr int kBigUnits = 8192;

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #condition); \
      abort();                                                                      \
    }                                                                               \
  } while (0)

// Strict UTF-8, as the conversion must judge it: no overlong forms, no
// surrogates, nothing past U+10FFFF. Returns the UTF-16 units, or -1.
long Utf16Units(const std::string& text) {
  long units = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (more < 0 || i + more >= text.size() + (more == 0)) return -1;
    if (i + more > text.size() - 1 && more > 0) return -1;
    unsigned long code = more == 0 ? c : c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
      unsigned char next = text[i + k];
      if ((next & 0xC0) != 0x80) return -1;
      code = (code << 6) | (next & 0x3F);
    }
    static const unsigned long kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (code < kLeast[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
    units += code >= 0x10000 ? 2 : 1;
    i += more + 1;
  }
  return units;
}

// Bytes, as an argument the player is given, to its path.
void BytesToPath(const std::string& bytes, bool utf8) {
  static WCHAR all[kBigUnits];
  int units = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, bytes.c_str(), -1, all, kBigUnits);
  DWORD all_error = GetLastError();
  WCHAR path[kPathUnits];
  memset(path, 0xAB, sizeof path);
  int path_units = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, bytes.c_str(), -1, path, kPathUnits);
  DWORD path_error = GetLastError();
  long expected = utf8 ? Utf16Units(bytes) : 0;

  if (units == 0) {
    CHECK(all_error == ERROR_NO_UNICODE_TRANSLATION);
    CHECK(path_units == 0 && path_error == ERROR_NO_UNICODE_TRANSLATION);
    if (utf8) CHECK(expected < 0);
    return;
  }
  if (utf8) CHECK(expected + 1 == units);
  CHECK(all[units - 1] == 0);
  for (int i = 0; i + 1 < units; ++i) CHECK(all[i] != 0);
  if (units <= kPathUnits) {
    CHECK(path_units == units);
    CHECK(memcmp(path, all, units * sizeof(WCHAR)) == 0);
  } else {
    CHECK(path_units == 0 && path_error == ERROR_INSUFFICIENT_BUFFER);
    CHECK(memcmp(path, all, sizeof path) == 0);
  }

  std::string back;
  CHECK(WideToAnsi(all, back));
  if (utf8) {
    CHECK(back == bytes);
  } else {
    // a charset may write one character in two ways; the text is the same
    static WCHAR again[kBigUnits];
    CHECK(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, back.c_str(), -1, again, kBigUnits) == units);
    CHECK(memcmp(again, all, units * sizeof(WCHAR)) == 0);
  }
}

// UTF-16 units, as a path, to the charset and back.
void PathToBytes(const std::u16string& units, bool utf8) {
  std::string bytes;
  if (!WideToAnsi(units.c_str(), bytes)) return;
  static WCHAR back[kBigUnits];
  int got = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, bytes.c_str(), -1, back, kBigUnits);
  CHECK(got == static_cast<int>(units.size()) + 1);
  if (utf8) CHECK(std::u16string(back, got - 1) == units);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4000) return 0;
  bool utf8 = !(data[0] & 1);
  setenv("LC_ALL", utf8 ? "C.UTF-8" : "ja_JP.SJIS", 1);
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 2) {
    std::u16string units(text.size() / 2, u'\0');
    memcpy(units.data(), text.data(), units.size() * 2);
    PathToBytes(units.substr(0, units.find(u'\0')), utf8);
  } else {
    text = text.substr(0, text.find('\0'));  // an argument ends at its zero
    BytesToPath(text, utf8);
  }
  // a dialog's text, whatever the bytes
  CHECK(Utf16Units(AnsiToUtf8(text.substr(0, text.find('\0')))) >= 0);
  return 0;
}
