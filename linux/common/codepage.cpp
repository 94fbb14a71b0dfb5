#include "linux/common/codepage.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string LocaleCharset() {
  const char* name = "";
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = getenv(variable);
    if (value && *value) {
      name = value;
      break;
    }
  }
  if (!*name || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0) return "UTF-8";
  if (const char* dot = strchr(name, '.')) {
    std::string charset(dot + 1, strcspn(dot + 1, "@"));
    if (!charset.empty()) return charset;
  }
  // A name without a charset ("ja_JP") means the locale's default one, which
  // only the installed locale knows; newlocale asks it without setlocale.
  locale_t locale = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
  if (!locale) return "UTF-8";
  std::string charset = nl_langinfo_l(CODESET, locale);
  freelocale(locale);
  return charset == "ANSI_X3.4-1968" ? "UTF-8" : charset;
}

}  // namespace

std::string AnsiCharset() {
  std::string charset = LocaleCharset();
  // a charset iconv does not know would make every conversion fail
  iconv_t cd = iconv_open("UTF-16LE", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return "UTF-8";
  iconv_close(cd);
  return charset;
}

namespace {

// Converts `in`; when `replacement` is given, each byte that does not
// convert is written as it and skipped, else conversion stops there.
bool Convert(const char* from, const char* to, std::string_view in, std::string& out, const char* replacement) {
  out.clear();
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // six bytes out for each byte in covers every charset pair, shift
  // sequences included
  std::string buffer(in.size() * 6 + 16, '\0');
  char* source = const_cast<char*>(in.data());
  size_t source_left = in.size();
  char* target = buffer.data();
  size_t target_left = buffer.size();
  bool ok = true;
  while (source_left > 0 && ok) {
    if (iconv(cd, &source, &source_left, &target, &target_left) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG || !replacement) {
      ok = false;
    } else {
      size_t length = strlen(replacement);
      memcpy(target, replacement, length);
      target += length;
      target_left -= length;
      ++source;
      --source_left;
    }
  }
  if (ok && iconv(cd, nullptr, nullptr, &target, &target_left) == static_cast<size_t>(-1)) ok = false;
  iconv_close(cd);
  if (ok) out.assign(buffer.data(), target - buffer.data());
  return ok;
}

// The last conversion MultiByteToWideChar made on this thread, so that
// WideToAnsi gives back the very bytes it was given.
//
// The program converts its argument to UTF-16 (stringapiset.cpp) and hands
// the result to the graph (quartz.cpp), which needs the path's bytes again;
// in CP932 some characters have two byte forms, and converting back would
// pick the other one, naming a file that is not there. Only the same text
// in the same charset is given back; anything else is converted anew. Per
// thread, as each thread converts and renders its own.
struct Conversion {
  std::string charset;
  std::string ansi;
  std::u16string wide;
};
thread_local Conversion last_conversion;

}  // namespace

bool ConvertText(const char* from, const char* to, std::string_view in, std::string& out) {
  return Convert(from, to, in, out, nullptr);
}

void RememberConversion(std::string_view ansi, std::u16string_view wide) {
  last_conversion.charset = AnsiCharset();
  last_conversion.ansi.assign(ansi);
  last_conversion.wide.assign(wide);
}

bool WideToAnsi(LPCWSTR text, std::string& out) {
  size_t units = 0;
  while (text[units]) ++units;
  std::string charset = AnsiCharset();
  if (last_conversion.wide == std::u16string_view(text, units) && last_conversion.charset == charset) {
    out = last_conversion.ansi;
    return true;
  }
  std::string_view bytes(reinterpret_cast<const char*>(text), units * sizeof(WCHAR));
  return Convert("UTF-16LE", charset.c_str(), bytes, out, nullptr);
}

std::string AnsiToUtf8(std::string_view text) {
  // Through UTF-16, which cannot hold what is past U+10FFFF: iconv's UTF-8
  // reader takes such sequences, and its UTF-8 writer would copy them out.
  std::string utf16, out;
  Convert(AnsiCharset().c_str(), "UTF-16LE", text, utf16, "\xFD\xFF");
  Convert("UTF-16LE", "UTF-8", utf16, out, nullptr);
  return out;
}
