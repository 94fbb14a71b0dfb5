#include "linux/graph/limits.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

namespace {

// The descriptors a graph may hold at once beyond those open before it: a
// movie with an X window and a sound server was seen to hold 23 in all
// (GStreamer's buses and clocks, the X connections, the server's socket);
// Wayland, the session bus and an HTTP source add a few. Where fewer may
// be opened, GStreamer fails inside with hundreds of assertions and then
// ends the process.
constexpr rlim_t kDescriptorsForAGraph = 40;

rlim_t OpenDescriptors() {
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return 0;
  rlim_t open = 0;
  while (const dirent* entry = readdir(folder))
    if (entry->d_name[0] != '.') ++open;
  closedir(folder);
  return open > 0 ? open - 1 : 0;  // the folder's own
}

// The words the dynamic loader gives when mapping a library fails for
// want of address space.
bool SaysOutOfMemory(const char* message) {
  return strstr(message, "failed to map segment") || strstr(message, "Cannot allocate memory");
}

}  // namespace

bool DescriptorsToSpare() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  rlim_t wanted = OpenDescriptors() + kDescriptorsForAGraph;
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

bool DecoderLacksMemory(GstMessage* missing) {
  const GstStructure* details = gst_message_get_structure(missing);
  const gchar* type = details ? gst_structure_get_string(details, "type") : nullptr;
  GstCaps* caps = nullptr;
  if (!type || strcmp(type, "decoder") != 0 || !gst_structure_get(details, "detail", GST_TYPE_CAPS, &caps, nullptr))
    return false;
  GList* decoders = gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DECODER, GST_RANK_MARGINAL);
  GList* taking = gst_element_factory_list_filter(decoders, caps, GST_PAD_SINK, FALSE);
  bool lacks = false;
  for (GList* item = taking; item && !lacks; item = item->next) {
    g_autoptr(GstPlugin) plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(item->data));
    const gchar* file = plugin ? gst_plugin_get_filename(plugin) : nullptr;
    if (!file) continue;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GstPlugin) loaded = gst_plugin_load_file(file, &error);
    lacks = !loaded && error && SaysOutOfMemory(error->message);
  }
  gst_plugin_feature_list_free(taking);
  gst_plugin_feature_list_free(decoders);
  gst_caps_unref(caps);
  return lacks;
}
