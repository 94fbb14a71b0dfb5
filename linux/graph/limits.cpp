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

// The address space a graph needs at the least, as `ulimit -v` bounds it,
// measured with 1080p H.264 on X and with no display: below it, memory
// runs out inside GStreamer's and GLib's threads, where a thread that
// cannot start hangs the preroll, GLib's out-of-memory message overflows
// the stack as it is formatted (SIGSEGV), or g_error traps (SIGTRAP).
// From here a decoder that cannot be loaded is told as memory run out
// (DecoderLacksMemory), and from about 600 MB that movie plays.
constexpr rlim_t kAddressSpaceForAGraph = rlim_t(400000) * 1024;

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

bool AddressSpaceToSpare() {
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  if (limit.rlim_cur >= kAddressSpaceForAGraph) return true;
  limit.rlim_cur =
      limit.rlim_max == RLIM_INFINITY ? kAddressSpaceForAGraph : std::min(kAddressSpaceForAGraph, limit.rlim_max);
  return setrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur >= kAddressSpaceForAGraph;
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
