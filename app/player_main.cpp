/*
 * Turns the first argument into a fixed-size UTF-16 path and hands it to PlayMovieFile, writing
 * its console text to stderr.
 */
#include "app/player_main.h"

#include <cstdio>

#include <windows.h>

#include "playback/play_movie_file.h"
#include "report/error_dialogs.h"

namespace {

// "DirectShow で 動画再生プログラムの実験 Ver.1.00 by Vomu.\n" in Shift_JIS.
#define TOLVENIK_BANNER                                                                          \
  "DirectShow \x82\xc5 \x93\xae\x89\xe6\x8d\xc4\x90\xb6\x83\x76\x83\x8d\x83\x4f\x83\x89\x83\x80" \
  "\x82\xcc\x8e\xc0\x8c\xb1 Ver.1.00 by Vomu.\n"

const char kBanner[] = TOLVENIK_BANNER;
const char kUsage[] = TOLVENIK_BANNER "Usage: Tolvenik [Movie file]\n";

}  // namespace

void PrintUsage() { fputs(kUsage, stderr); }

int PlayerMain(int argc, char** argv) {
  WidePath path = {};
  if (argc < 2) {
    PrintUsage();
    return 0;
  }
  // The length -1 makes the ending zero part of the conversion, so it takes one of the
  // kWidePathUnits.
  if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, argv[1], -1, path, kWidePathUnits) == 0) {
    // Read before any other call can overwrite the thread's last error.
    DWORD code = GetLastError();
    ShowSystemError(code);
    return -1;
  }
  fputs(kBanner, stderr);
  fprintf(stderr, "file:%s.\n", argv[1]);
  PlayMovieFile(path);
  // The status is 0 however playback went; only a failed conversion gives -1.
  return 0;
}
