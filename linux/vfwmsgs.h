// What GStreamer's failures mean as DirectShow HRESULTs, and the texts for
// the codes the filter graph reports.
#pragma once

#include <glib.h>

#include <dshow.h>

// The HRESULT for an error GStreamer posted while building the graph.
HRESULT HresultFromGstError(const GError* error);

// A fixed text for `hr`, or null when there is none.
const char* MediaErrorText(HRESULT hr);
