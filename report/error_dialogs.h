#pragma once

#include <windows.h>

// Both show a modal dialog captioned "error message" with the error icon,
// one OK button and the platform's text for the code, and return when the
// user has closed it. Where the platform has no text, the code is shown.

// For a Win32 error code, as GetLastError gives it.
void ShowSystemError(DWORD code);

// For a failed COM or DirectShow HRESULT.
void ShowMediaError(HRESULT hr);
