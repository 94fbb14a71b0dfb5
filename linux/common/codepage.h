// The ANSI code page of this process: the charset of the environment's
// locale. Read from the environment each time, without touching the
// process's own locale.
#pragma once

#include <string>
#include <string_view>

#include <windows.h>

// The iconv name of the charset; "UTF-8" for the C and POSIX locales.
std::string AnsiCharset();

// Converts between charsets by their iconv names. Returns false when `in`
// is not valid in `from` or cannot be written in `to`.
bool ConvertText(const char* from, const char* to, std::string_view in, std::string& out);

// Notes, for this thread, that the ANSI text `ansi` converted to `wide`:
// where the charset has two forms of one character (as CP932 has), only
// the bytes the user gave name the file the user meant.
void RememberConversion(std::string_view ansi, std::u16string_view wide);

// UTF-16 to the ANSI charset: the bytes last remembered for this very text
// in this charset, else its conversion; false when a unit has no form there.
bool WideToAnsi(LPCWSTR text, std::string& out);

// ANSI text to UTF-8, with U+FFFD for what is not valid in the charset.
std::string AnsiToUtf8(std::string_view text);
