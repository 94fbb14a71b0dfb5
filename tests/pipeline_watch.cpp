#include "tests/pipeline_watch.h"

#include <gst/gst.h>

namespace {

// GStreamer calls a tracer's hooks for every element it makes; this tracer
// has one, and no other job.
GstElement* last_pipeline = nullptr;

void OnElementNew(GObject*, GstClockTime, GstElement* element) {
  if (GST_IS_PIPELINE(element)) last_pipeline = element;
}

GType WatchType() {
  static const GType type = g_type_register_static_simple(
      GST_TYPE_TRACER, "TolvenikTestPipelineWatch", sizeof(GstTracerClass), nullptr, sizeof(GstTracer), nullptr,
      static_cast<GTypeFlags>(0));
  return type;
}

}  // namespace

void WatchNewPipelines() {
  static const bool watching = [] {
    gst_init(nullptr, nullptr);
    GstTracer* tracer = GST_TRACER(g_object_new(WatchType(), nullptr));
    gst_tracing_register_hook(tracer, "element-new", G_CALLBACK(OnElementNew));
    return true;
  }();
  (void)watching;
  last_pipeline = nullptr;
}

GstElement* LastNewPipeline() { return last_pipeline; }
