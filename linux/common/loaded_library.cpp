#include "linux/common/loaded_library.h"

#include <dlfcn.h>

// RTLD_LOCAL: the library's symbols must not stand in for those of the
// same name that the process or another library defines.
void* OpenLibrary(const char* file) { return dlopen(file, RTLD_LAZY | RTLD_LOCAL); }

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }
