/*
 * Looks up a Win32 error code in a fixed table and hands the caller a malloc'd copy of its text,
 * to be given back through LocalFree. Failures return 0 with the reason in the last error.
 */
#include <cstdlib>
#include <cstring>

#include <windows.h>

namespace {

// Texts for the Win32 errors this layer sets. The program converts only the
// path it is given, so the conversion's failures are worded for a path.
const struct {
  DWORD code;
  const char* text;
} kSystemTexts[] = {
    {ERROR_SUCCESS, "The operation completed.\n"},
    {ERROR_FILE_NOT_FOUND, "The file cannot be found.\n"},
    {ERROR_PATH_NOT_FOUND, "The path cannot be found.\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory for this operation.\n"},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid.\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The path is longer than 255 characters.\n"},
    {ERROR_MR_MID_NOT_FOUND, "There is no message text for this error code.\n"},
    {ERROR_NO_UNICODE_TRANSLATION, "The path holds bytes that are not valid in the locale's character set.\n"},
};

}  // namespace

DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD message_id, DWORD, LPSTR buffer, DWORD, va_list*) {
  const DWORD kSupported = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // Both the allocate and the system flag are required, and a flag outside the three fails the
  // call.
  if ((flags & ~kSupported) || !(flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) || !(flags & FORMAT_MESSAGE_FROM_SYSTEM) ||
      !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With the allocate flag, `buffer` is really the address of the caller's pointer; cleared first,
  // it stays null when no text is found.
  LPSTR* result = reinterpret_cast<LPSTR*>(buffer);
  *result = nullptr;
  for (const auto& entry : kSystemTexts) {
    if (entry.code != message_id) continue;
    size_t length = strlen(entry.text);
    *result = static_cast<LPSTR>(malloc(length + 1));
    if (!*result) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    // The terminating zero is copied but not counted: "Access is denied.\n" takes 19 bytes and
    // returns 18.
    memcpy(*result, entry.text, length + 1);
    return static_cast<DWORD>(length);
  }
  SetLastError(ERROR_MR_MID_NOT_FOUND);
  return 0;
}

// Matches the malloc in FormatMessageA; null is accepted, as free ignores it.
HLOCAL LocalFree(HLOCAL memory) {
  free(memory);
  return nullptr;
}
