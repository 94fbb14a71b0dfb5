// ASan's options for the sanitized player and tests. Matching the leak
// suppressions needs whole stacks, through libraries built without frame
// pointers; unwinding those on every allocation makes GTK's start, fonts
// and all, take ten seconds. So leaks are checked in runs without a
// display, which run all of the program's code but the dialog's and the
// window's; runs with one check memory and undefined behaviour only.
#include <cstdlib>

extern "C" const char* __asan_default_options() {
  const char* display = getenv("DISPLAY");
  if (display && *display) return "detect_leaks=0:exitcode=86";
  return "detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=64:exitcode=86";
}
