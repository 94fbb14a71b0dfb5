// The elements of the layer's own, registered as plugins of this process
// alone: nothing is installed, and only this player's graphs can use them.
#pragma once

#include <gst/gst.h>

// After GStreamer has started: registers the plugin `plugin` (`description`
// says what it is for), whose `init` registers the element `element`.
// Once `element` is registered, later calls change nothing: a second plugin
// of the same name would replace the factory that elements made already
// point to. False when it could not be registered.
bool RegisterProcessPlugin(const char* element, const char* plugin, const char* description, GstPluginInitFunc init);
