/*
 * Looks up the text for an error code, puts the number in its place when the lookup returns 0, and
 * blocks in MessageBoxA until the dialog ends.
 */
#include "report/error_dialogs.h"

#include <cstdio>

#include <dshow.h>

namespace {

const char kCaption[] = "error message";
const UINT kStyle = MB_OK | MB_ICONERROR;

}  // namespace

void ShowSystemError(DWORD code) {
  LPSTR text = nullptr;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                                LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  // Nothing was allocated on this path, so it returns without LocalFree.
  if (length == 0) {
    char fallback[32];
    snprintf(fallback, sizeof fallback, "System error %u.", static_cast<unsigned>(code));
    MessageBoxA(nullptr, fallback, kCaption, kStyle);
    return;
  }
  MessageBoxA(nullptr, text, kCaption, kStyle);
  LocalFree(text);
}

void ShowMediaError(HRESULT hr) {
  // The text lands in this local array, so unlike the system text it needs no freeing.
  char text[MAX_ERROR_TEXT_LEN] = "";
  if (AMGetErrorTextA(hr, text, MAX_ERROR_TEXT_LEN) == 0)
    snprintf(text, sizeof text, "Media error 0x%08X.", static_cast<unsigned>(hr));
  MessageBoxA(nullptr, text, kCaption, kStyle);
}
