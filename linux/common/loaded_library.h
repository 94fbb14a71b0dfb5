// Libraries the layer opens at run time rather than links, so that a run
// that never needs one (GTK for a dialog, libpulse for the sound server,
// libdecor and xkbcommon for a Wayland window) pays nothing for it and
// runs where it is not installed.
#pragma once

// The library `file` (a soname), loaded, its symbols kept to itself; it is
// never unloaded. Null when it cannot be loaded.
void* OpenLibrary(const char* file);

// The address of `name` in `library` (from OpenLibrary); null when it has
// none.
void* FindSymbol(void* library, const char* name);

// `name` of `library` into `function`, typed as the library's header
// declares it. False, and `function` null, when the library has no such
// symbol.
template <typename Function>
bool Find(void* library, const char* name, Function*& function) {
  function = reinterpret_cast<Function*>(FindSymbol(library, name));
  return function != nullptr;
}
