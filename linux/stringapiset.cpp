/*
 * Converts text in the charset AnsiCharset() names to UTF-16 in the caller's buffer, returning the
 * units written, or 0 with the reason in SetLastError; each success is also handed to
 * RememberConversion.
 */
#include <cstring>
#include <string>

#include <windows.h>

#include "linux/common/codepage.h"

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR source, int source_length, LPWSTR out, int out_units) {
  if (code_page != CP_ACP || (flags & ~MB_PRECOMPOSED) || !source || source_length < -1 || source_length == 0 || !out ||
      out_units <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is converted and counted too: "abc" gives 4 units.
  size_t length = source_length == -1 ? strlen(source) + 1 : static_cast<size_t>(source_length);
  std::string utf16;
  if (!ConvertText(AnsiCharset().c_str(), "UTF-16LE", std::string_view(source, length), utf16)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  size_t units = utf16.size() / sizeof(WCHAR);
  size_t copied = units < static_cast<size_t>(out_units) ? units : out_units;
  // A short buffer still gets the units that fit, unterminated, before the call fails.
  memcpy(out, utf16.data(), copied * sizeof(WCHAR));
  if (copied < units) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // the terminator is not part of the text
  std::u16string_view wide(out, units);
  std::string_view ansi(source, length);
  if (!wide.empty() && wide.back() == 0) {
    wide.remove_suffix(1);
    ansi.remove_suffix(1);
  }
  RememberConversion(ansi, wide);
  return static_cast<int>(units);
}
