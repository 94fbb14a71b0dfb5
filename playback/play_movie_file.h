#pragma once

#include <windows.h>

// A movie-file path in UTF-16 with its terminating zero: at most 255 units
// of path.
constexpr int kWidePathUnits = 256;
typedef WCHAR WidePath[kWidePathUnits];

// Plays the file through the platform's filter graph manager and returns
// when playback has ended and everything is released. A file that cannot be
// rendered is shown with ShowMediaError, and the graph is still run, waited
// on (without blocking, since nothing would ever end the wait) and released.
// When COM or the graph manager or one of its interfaces cannot be had, the
// failure is shown and whatever was obtained is released.
void PlayMovieFile(const WidePath& path);
