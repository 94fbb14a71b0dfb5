/*
 * Looks an element up in GStreamer's registry and registers its plugin statically only if missing.
 */
#include "linux/graph/process_plugins.h"

bool RegisterProcessPlugin(const char* element, const char* plugin, const char* description, GstPluginInitFunc init) {
  // The lookup returns a reference of our own, dropped on either return.
  g_autoptr(GstPluginFeature) registered =
      gst_registry_find_feature(gst_registry_get(), element, GST_TYPE_ELEMENT_FACTORY);
  if (registered) return true;
  return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, plugin, description, init, "1.0",
                                    "Proprietary", "tolvenik", "Tolvenik", "Tolvenik");
}
