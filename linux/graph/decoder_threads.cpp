#include "linux/graph/decoder_threads.h"

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <gst/gst.h>

namespace {

// Pixels a second that one H.264 frame thread decodes with room to spare.
// Measured on 2 and 4 cores (bench/RESULTS.md), one thread decodes 2160p30
// noise at 20 Mbit/s, the bit rate of real scenes, at 0.9 times real time
// (about 220 million pixels a second), two at 1.4 times; the bench's test
// pattern, at a tenth of those bits, one at 1.7 times. Each thread more at
// 2160p holds another 50 to 70 MiB and buys nothing once real time is kept.
constexpr double kPixelsPerThread = 150e6;

// A lone thread has no other to take up the work while it stalls (its core
// taken by the drawing, or by anything else on the machine), so it is given
// at most half of what a thread can do. At 1080p60 on 2 cores one thread
// showed less than 99.5 % of the frames in 3 of 14 runs (573 of 600 at
// worst), two in 1 of 11 (594), for 22 MiB more.
constexpr double kLoneThreadPixels = kPixelsPerThread / 2;

// Most movies without a fixed rate are phone recordings near 30 a second.
constexpr int kAssumedFramesPerSecond = 30;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Processors' worth of time, rounded up, from a quota and its period in the
// same unit; none for no quota ("max", -1) or text that is not a number.
std::optional<int> CpusFromQuota(const std::string& quota, const std::string& period) {
  char* end = nullptr;
  long long q = strtoll(quota.c_str(), &end, 10);
  if (end == quota.c_str() || q <= 0) return std::nullopt;
  long long p = strtoll(period.c_str(), &end, 10);
  if (end == period.c_str() || p <= 0) return std::nullopt;
  return int(std::min<long long>(q / p + (q % p != 0), INT_MAX));
}

std::optional<int> Tighter(std::optional<int> a, std::optional<int> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The quota files of the cgroup at `path` in a hierarchy mounted at `mount`
// whose root there is `root`, and of each cgroup above it up to the mount.
std::optional<int> HierarchyQuota(const std::string& mount, const std::string& root, const std::string& path, bool v2) {
  // The part of `path` below the mount's root: empty or starting with '/'.
  // A path outside that root (another namespace's) leaves only the mount.
  std::string below;
  if (root == "/")
    below = path;
  else if (path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/'))
    below = path.substr(root.size());
  if (below.empty() || below[0] != '/') below.clear();
  std::optional<int> cpus;
  for (;;) {
    std::string folder = mount + below;
    if (v2) {
      std::istringstream line(ReadFile(folder + "/cpu.max"));
      std::string quota, period;
      line >> quota >> period;
      cpus = Tighter(cpus, CpusFromQuota(quota, period));
    } else {
      cpus =
          Tighter(cpus, CpusFromQuota(ReadFile(folder + "/cpu.cfs_quota_us"), ReadFile(folder + "/cpu.cfs_period_us")));
    }
    if (below.empty() || below == "/") break;
    below = below.substr(0, below.find_last_of('/'));
  }
  return cpus;
}

}  // namespace

int DecoderThreads(int width, int height, int fps_n, int fps_d, int cpus) {
  double fps = fps_n > 0 && fps_d > 0 ? double(fps_n) / fps_d : kAssumedFramesPerSecond;
  double pixels = double(std::max(width, 0)) * std::max(height, 0) * fps;
  double needed = pixels <= kLoneThreadPixels ? 1 : std::max(2.0, std::ceil(pixels / kPixelsPerThread));
  return int(std::clamp(needed, 1.0, double(std::max(cpus, 1))));
}

std::optional<int> QuotaCpus(const std::string& cgroup, const std::string& mountinfo) {
  // /proc/self/cgroup: "ID:CONTROLLERS:PATH"; cgroup v2 has ID 0 and none
  std::string v1_path, v2_path;
  bool have_v1 = false, have_v2 = false;
  for (const std::string& line : Split(cgroup, '\n')) {
    size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      v2_path = path;
      have_v2 = true;
    } else if (Contains(Split(controllers, ','), "cpu")) {
      v1_path = path;
      have_v1 = true;
    }
  }
  // /proc/self/mountinfo: "ID PARENT DEV ROOT MOUNT OPTIONS [TAGS] - TYPE SOURCE SUPER"
  std::optional<int> cpus;
  for (const std::string& line : Split(mountinfo, '\n')) {
    std::vector<std::string> fields = Split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string& type = dash[1];
    if (type == "cgroup2" && have_v2)
      cpus = Tighter(cpus, HierarchyQuota(fields[4], fields[3], v2_path, true));
    else if (type == "cgroup" && have_v1 && Contains(Split(dash[3], ','), "cpu"))
      cpus = Tighter(cpus, HierarchyQuota(fields[4], fields[3], v1_path, false));
  }
  return cpus;
}

int UsableCpus() {
  int cpus = 0;
  // a mask too small for the machine's processors fails with EINVAL
  for (int size = 1024; size <= 1 << 16 && cpus == 0; size *= 2) {
    cpu_set_t* mask = CPU_ALLOC(size);
    size_t bytes = CPU_ALLOC_SIZE(size);
    bool read = sched_getaffinity(0, bytes, mask) == 0;
    if (read) cpus = CPU_COUNT_S(bytes, mask);
    CPU_FREE(mask);
    if (!read && errno != EINVAL) break;
  }
  if (cpus <= 0) cpus = int(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  std::optional<int> quota = QuotaCpus(ReadFile("/proc/self/cgroup"), ReadFile("/proc/self/mountinfo"));
  return std::max(1, quota ? std::min(cpus, *quota) : cpus);
}

namespace {

// libav's decoders start a thread per core, and each frame thread holds a
// picture back and a copy of the decoder's state: on small pictures that is
// start-up delay, memory and CPU for nothing. Only as many as real time needs.
GstPadProbeReturn OnDecoderCaps(GstPad*, GstPadProbeInfo* info, gpointer decoder) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  const GstStructure* format = gst_caps_get_structure(caps, 0);
  gint width = 0, height = 0;
  if (!gst_structure_get_int(format, "width", &width) || !gst_structure_get_int(format, "height", &height))
    return GST_PAD_PROBE_OK;
  gint fps_n = 0, fps_d = 1;
  gst_structure_get_fraction(format, "framerate", &fps_n, &fps_d);
  g_object_set(decoder, "max-threads", DecoderThreads(width, height, fps_n, fps_d, UsableCpus()), nullptr);
  return GST_PAD_PROBE_OK;
}

}  // namespace

void LimitDecoderThreads(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || !gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_DECODER) ||
      !g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
    return;
  g_autoptr(GstPad) pad = gst_element_get_static_pad(element, "sink");
  if (pad) gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, OnDecoderCaps, element, nullptr);
  // Into pictures of its own, libav's decoder makes one pool, sized at its
  // first caps while decodebin still holds its pad unlinked; decoding into
  // GStreamer's, it makes that pool and then another once linked, and both
  // are held together for the first second: 19 MiB more at 2160p.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "direct-rendering"))
    g_object_set(element, "direct-rendering", FALSE, nullptr);
}
