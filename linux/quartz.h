// The filter graph manager, over GStreamer's playbin.
#pragma once

#include <windows.h>

// Makes a new filter graph manager and returns its `iid` interface in *out.
// GStreamer is started by the first RenderFile that needs it, which fails
// with REGDB_E_CLASSNOTREG when GStreamer or its playbin is not there.
HRESULT CreateFilterGraph(REFIID iid, void** out);
