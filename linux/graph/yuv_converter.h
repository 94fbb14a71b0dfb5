// A video converter and scaler element over libyuv, for the sinks that take
// RGB: it turns the decoders' 4:2:0 pictures into BGRx in well under half
// the time GStreamer's own converter takes.
#pragma once

typedef struct _GstElement GstElement;

// The element's factory name.
constexpr const char kYuvConverterName[] = "tolvenikyuvconvert";

// After GStreamer has started: registers the element in this process only,
// never chosen by GStreamer itself. It takes any raw video and gives any
// raw video at any size, as videoscale ! videoconvert do: I420, I420_10LE
// and NV12 to BGRx in BT.601, BT.709 or BT.2020, limited or full range, by
// libyuv, with rows shared among threads at 1080 lines and more; everything
// else by GStreamer's own converter. Pictures of the size and format asked
// pass through untouched. Returns false when it could not be registered;
// once registered, later calls change nothing.
bool RegisterYuvConverter();
