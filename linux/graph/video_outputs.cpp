#include "linux/graph/video_outputs.h"

#include <dlfcn.h>
#include <glob.h>

#include <cstring>

#include <X11/Xlib.h>
#include <X11/extensions/Xvlib.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "linux/graph/answers.h"
#include "linux/graph/sinks.h"
#include "linux/graph/wayland_video_window.h"
#include "linux/graph/x_video_window.h"

namespace {

// From GLX_MESA_query_renderer.
constexpr int kGlxRendererAccelerated = 0x8186;

enum class Shows { kWayland, kX };

// One output: its sink, the display it shows on, what that display must
// have for it beyond a connection (nothing when null), and whether it scales
// pictures to its window.
struct Output {
  const char* factory;
  Shows on;
  bool (*usable)(Display*);
  bool scales;
};

bool HasXvImagePort(Display* display) {
  unsigned version, release, request, event, error;
  if (XvQueryExtension(display, &version, &release, &request, &event, &error) != Success) return false;
  unsigned count = 0;
  XvAdaptorInfo* adaptors = nullptr;
  if (XvQueryAdaptors(display, DefaultRootWindow(display), &count, &adaptors) != Success) return false;
  bool found = false;
  for (unsigned i = 0; i < count; ++i) {
    const XvAdaptorInfo& adaptor = adaptors[i];
    if ((adaptor.type & XvInputMask) && (adaptor.type & XvImageMask) && adaptor.num_ports > 0) found = true;
  }
  XvFreeAdaptorInfo(adaptors);
  return found;
}

// Without a render node there is no GPU to render on, and looking costs
// nothing; with one, Mesa tells whether its renderer is accelerated without
// making a context. A GL that is not Mesa's is a vendor's, on its GPU.
// libGL is loaded only here, and stays: the GL sink uses it, and GL drivers
// do not unload safely.
bool HasHardwareGl(Display* display) {
  glob_t found;
  bool render_node = glob("/dev/dri/renderD*", 0, nullptr, &found) == 0;
  globfree(&found);
  if (!render_node) return false;
  void* gl = dlopen("libGL.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!gl) return false;
  using QueryExtensions = const char* (*)(Display*, int);
  using GetProc = void* (*)(const unsigned char*);
  using QueryRenderer = int (*)(Display*, int, int, int, unsigned*);
  auto extensions = reinterpret_cast<QueryExtensions>(dlsym(gl, "glXQueryExtensionsString"));
  auto get_proc = reinterpret_cast<GetProc>(dlsym(gl, "glXGetProcAddressARB"));
  if (!extensions || !get_proc) return false;
  int screen = DefaultScreen(display);
  const char* list = extensions(display, screen);
  if (!list) return false;
  if (!strstr(list, "GLX_MESA_query_renderer")) return true;
  auto query =
      reinterpret_cast<QueryRenderer>(get_proc(reinterpret_cast<const unsigned char*>("glXQueryRendererIntegerMESA")));
  unsigned accelerated = 0;
  return query && query(display, screen, 0, kGlxRendererAccelerated, &accelerated) && accelerated;
}

// In order: the compositor's own sink in a window of ours; on X what the
// display does in hardware first (XVideo, then OpenGL on a GPU), since
// OpenGL in software costs several times the CPU of plain X images, which
// come last and do not scale.
constexpr Output kOutputs[] = {
    {"waylandsink", Shows::kWayland, nullptr, true},
    {"xvimagesink", Shows::kX, HasXvImagePort, true},
    {"glimagesink", Shows::kX, HasHardwareGl, true},
    {"ximagesink", Shows::kX, nullptr, false},
};

// waylandsink warns when the compositor does not share buffers as dma-buf,
// and then draws through shared memory, which plays as well: the warning
// is only noise on the user's terminal. Every other warning stays.
void DropNoDmabufWarning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (strcmp(message, "Could not bind to zwp_linux_dmabuf_v1") == 0) return;
  g_log_default_handler(domain, level, message, nullptr);
}

// Seen before videoflip reads the tag: a turn ("rotate-90", "flip-rotate-0"
// ...) takes it out of passthrough, and upright ("rotate-0") puts it in
// again; the change renegotiates, and only then has videoflip a pool.
GstPadProbeReturn OnOrientation(GstPad*, GstPadProbeInfo* info, gpointer flip) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_TAG) return GST_PAD_PROBE_OK;
  GstTagList* tags = nullptr;
  gst_event_parse_tag(event, &tags);
  g_autofree gchar* orientation = nullptr;
  if (!gst_tag_list_get_string(tags, GST_TAG_IMAGE_ORIENTATION, &orientation)) return GST_PAD_PROBE_OK;
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(flip), strcmp(orientation, "rotate-0") == 0);
  return GST_PAD_PROBE_OK;
}

// Phones record sideways and say which way up the picture goes (a display
// matrix, a rotate tag), which demuxers post as the image-orientation tag;
// videoflip turns the pictures to match, before the window is sized to
// them. videoflip in GStreamer 1.22 copies every picture into a pool of
// its own even when it has nothing to turn (at 2160p, 40 MiB and a copy a
// picture), so until the stream asks for a turn it passes the decoder's
// buffers on as they are. The window reads the turn from its pads.
// Without videoflip, pictures are shown as they are stored.
void FollowOrientation(GstElement* pipeline) {
  GstElement* flip = gst_element_factory_make("videoflip", nullptr);
  if (!flip) return;
  gst_util_set_object_arg(G_OBJECT(flip), "video-direction", "auto");
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(flip), TRUE);
  g_autoptr(GstPad) in = gst_element_get_static_pad(flip, "sink");
  gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, OnOrientation, flip, nullptr);
  g_object_set(pipeline, "video-filter", flip, nullptr);
}

// `sink` (the caller's reference, given up) behind a text overlay for the
// player's words, in a bin that stands for both; `words` is the overlay.
// Right before the sink, so that words come with the next picture shown:
// playbin's filters stand before its queue, a few pictures ahead. After
// playbin's subtitles, so that the words are drawn over those. The sink
// alone, and no overlay, when GStreamer has none.
GstElement* WithWords(GstElement* sink, GstElement*& words) {
  words = PictureWords::MakeOverlay();
  if (!words) return sink;
  GstElement* bin = gst_bin_new(nullptr);
  gst_bin_add_many(GST_BIN(bin), words, sink, nullptr);
  gst_element_link_pads(words, "src", sink, "sink");
  g_autoptr(GstPad) in = gst_element_get_static_pad(words, "video_sink");
  gst_element_add_pad(bin, gst_ghost_pad_new("sink", in));
  gst_object_unref(sink);  // the bin's now
  return GST_ELEMENT(gst_object_ref_sink(bin));
}

}  // namespace

// Each display is connected to once, when its first output is tried, and
// kept for the output chosen on it.
VideoOutput OpenVideoOutput(GstElement* pipeline) {
  std::unique_ptr<WaylandVideoWindow> wayland;
  std::unique_ptr<XVideoWindow> x;
  bool wayland_tried = false, x_tried = false;
  for (const Output& output : kOutputs) {
    VideoWindow* window = nullptr;
    Display* display = nullptr;
    if (output.on == Shows::kWayland) {
      if (!wayland_tried) wayland = WaylandVideoWindow::Open();
      wayland_tried = true;
      window = wayland.get();
    } else {
      if (!x_tried) x = XVideoWindow::Open();
      x_tried = true;
      window = x.get();
      display = x ? x->display() : nullptr;
    }
    if (!window || (output.usable && !output.usable(display))) continue;
    GstElement* sink = gst_element_factory_make(output.factory, nullptr);
    if (!sink) continue;
    if (output.on == Shows::kWayland) {
      // once in the process: the handler stays for the library's life
      static const guint filtered =
          g_log_set_handler("GStreamer-Wayland", G_LOG_LEVEL_WARNING, DropNoDmabufWarning, nullptr);
      (void)filtered;
    }
    window->Prepare(sink);
    sink = OpenSink(sink);
    if (!sink) continue;
    if (!GST_IS_VIDEO_OVERLAY(sink)) {
      CloseSink(sink);
      continue;
    }
    VideoOutput chosen;
    FollowOrientation(pipeline);
    chosen.sink = window->HandTo(pipeline, sink, output.scales);
    if (!chosen.sink) {
      CloseSink(sink);
      continue;
    }
    chosen.sink = WithWords(chosen.sink, chosen.words);
    if (output.on == Shows::kWayland)
      chosen.window = std::move(wayland);
    else
      chosen.window = std::move(x);
    return chosen;
  }
  return {};
}
