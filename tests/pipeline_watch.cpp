/*
 * Hooks GStreamer's element creation with a tracer registered once per process, and keeps what it
 * sees in one shared Watch behind a mutex.
 */
#include "tests/pipeline_watch.h"

#include <mutex>

#include <gst/gst.h>

namespace {

// GStreamer calls a tracer's hooks for every element it makes; this tracer
// has one, and no other job.
struct Watch {
  std::mutex lock;
  GstElement* last_pipeline = nullptr;
  std::function<void(GstElement*)> seen;
};

Watch& TheWatch() {
  static Watch watch;
  return watch;
}

void OnElementNew(GObject*, GstClockTime, GstElement* element) {
  Watch& watch = TheWatch();
  std::lock_guard<std::mutex> hold(watch.lock);
  if (GST_IS_PIPELINE(element)) watch.last_pipeline = element;
  // Called with the lock held, so `seen` must not make an element or call this file's functions:
  // the mutex is not recursive.
  if (watch.seen) watch.seen(element);
}

void StartWatching() {
  // A static initialiser runs once even when threads race, so the hook is not registered twice.
  static const bool watching = [] {
    gst_init(nullptr, nullptr);
    GType type = g_type_register_static_simple(GST_TYPE_TRACER, "TolvenikTestElementWatch", sizeof(GstTracerClass),
                                               nullptr, sizeof(GstTracer), nullptr, static_cast<GTypeFlags>(0));
    GstTracer* tracer = GST_TRACER(g_object_new(type, nullptr));
    gst_tracing_register_hook(tracer, "element-new", G_CALLBACK(OnElementNew));
    return true;
  }();
  (void)watching;
}

}  // namespace

void WatchNewPipelines() {
  StartWatching();
  std::lock_guard<std::mutex> hold(TheWatch().lock);
  TheWatch().last_pipeline = nullptr;
}

GstElement* LastNewPipeline() {
  std::lock_guard<std::mutex> hold(TheWatch().lock);
  return TheWatch().last_pipeline;
}

void OnNewElements(std::function<void(GstElement*)> seen) {
  StartWatching();
  // Waits for a call in progress, so the former function is no longer running once this returns.
  std::lock_guard<std::mutex> hold(TheWatch().lock);
  TheWatch().seen = std::move(seen);
}
