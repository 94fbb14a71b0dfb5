// The filter graph manager, over GStreamer's playbin.
#pragma once

#include <windows.h>

// Makes a new filter graph manager and returns its `iid` interface in *out.
// REGDB_E_CLASSNOTREG when GStreamer or its playbin is not there.
HRESULT CreateFilterGraph(REFIID iid, void** out);
