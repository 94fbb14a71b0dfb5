/*
 * Runs the parser element inside a live GStreamer pipeline and compares what reaches the sink with
 * the chunks, times and caps expected. Parse writes a script to disk, plays it through filesrc,
 * the element and fakesink, and returns a Pushed, which KeepEvent fills from the sink's streaming
 * thread while Parse waits on the bus. The tests differ in the script and in the seeks they hand
 * to Parse: a table covers formats, charsets and failures, and single tests cover the header, the
 * size bound and seeking. The locale is read from the environment, so it has to be set before
 * Parse is called.
 */
#include "linux/graph/ssa_script_parser.h"

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/child_process.h"

namespace {

using std::chrono::milliseconds;

// A small script's whole read, or a seek and the rest, on a busy machine.
constexpr milliseconds kParseBound{30000};

// What the element pushed: its caps and codec_data, and each event.
struct Pushed {
  // Empty until the first buffer arrives; KeepEvent takes that emptiness as the sign that caps and
  // header are still to be read.
  std::string caps;  // the structure's name
  std::string header;
  struct Event {
    GstClockTime start, duration;
    std::string chunk;
    // Times are compared to the nanosecond and chunks byte for byte, so a wrong ReadOrder or a
    // lost empty field fails a test.
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events;
  bool stuck = false;     // neither at its end nor failed within the bound
  std::string failed_in;  // the factory of the element whose error came first; "" for none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Pushed. The divisions drop whatever is below a millisecond: two events that differ by less print
// alike though they compare unequal.
void PrintTo(const Pushed::Event& event, std::ostream* out) {
  *out << "{" << event.start / GST_MSECOND << " ms, " << event.duration / GST_MSECOND << " ms, \"" << event.chunk
       << "\"}";
}

// Handler of fakesink's "handoff" signal, whose argument order it must match. It runs on the
// streaming thread and writes without a lock; Parse reads the events while the sink is held in
// PAUSED, or once the pipeline is stopped. The buffer belongs to the sink and is not unreffed
// here.
void KeepEvent(GstElement*, GstBuffer* buffer, GstPad* pad, gpointer pushed_data) {
  auto* pushed = static_cast<Pushed*>(pushed_data);
  if (pushed->caps.empty()) {
    // Caps are a sticky event that precedes the first buffer, so the pad already has them here.
    g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    pushed->caps = gst_structure_get_name(structure);
    GstBuffer* header = nullptr;
    // gst_structure_get hands out a new reference to the buffer, which is why it is unreffed
    // below, after its bytes are copied.
    if (gst_structure_get(structure, "codec_data", GST_TYPE_BUFFER, &header, nullptr)) {
      GstMapInfo map;
      gst_buffer_map(header, &map, GST_MAP_READ);
      pushed->header.assign(reinterpret_cast<const char*>(map.data), map.size);
      gst_buffer_unmap(header, &map);
      gst_buffer_unref(header);
    }
  }
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_READ);
  // The bytes are copied because the mapping ends with the unmap below.
  pushed->events.push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer),
                            std::string(reinterpret_cast<const char*>(map.data), map.size)});
  gst_buffer_unmap(buffer, &map);
}

// Reads `script` from a file, 256 bytes a buffer, as `caps` (the type
// finder's: application/x-ass or application/x-ssa) through the element
// into a sink that keeps what it pushes, to the end or the first error;
// each of `seeks` is made once the pipeline has prerolled, and only what
// follows the last is kept.
Pushed Parse(const std::string& script, const std::string& caps = "application/x-ass",
             const std::vector<GstClockTime>& seeks = {}) {
  gst_init(nullptr, nullptr);
  // Registration happens on the first call alone and must follow gst_init; the stored result is
  // checked again on later calls.
  static const bool registered = RegisterSsaScriptParser();
  EXPECT_TRUE(registered);
  const std::string path = TestFolder() + "/script";
  // The temporary stream closes at the end of this statement, so the whole script is on disk
  // before filesrc opens it. Truncation keeps the tail of a longer earlier script out, and binary
  // mode leaves CRLF as it is.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
  Pushed pushed;
  // The caps in the middle become a capsfilter, which types the plain bytes from filesrc as the
  // type finder would. kAssHead alone is longer than 256 bytes, so scripts built on it arrive in
  // several buffers and have to be gathered. With sync=false the sink does not wait for the
  // events' times.
  g_autoptr(GstElement) pipeline =
      gst_parse_launch(("filesrc name=file blocksize=256 ! " + caps + ", parsed=false ! " + kSsaScriptParserName +
                        " ! fakesink name=sink signal-handoffs=true sync=false")
                           .c_str(),
                       nullptr);
  g_autoptr(GstElement) file = gst_bin_get_by_name(GST_BIN(pipeline), "file");
  g_autoptr(GstElement) sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  // Set as a property, so that the path needs no quoting in the launch line.
  g_object_set(file, "location", path.c_str(), nullptr);
  g_signal_connect(sink, "handoff", G_CALLBACK(KeepEvent), &pushed);
  g_autoptr(GstBus) bus = gst_element_get_bus(pipeline);
  // Whether the message came; false at an error, or when the bound passed.
  auto wait_for = [&](GstMessageType type) {
    // Messages of other types are dropped while waiting, and errors are let through for any wait,
    // so a failure ends it at once instead of using up the bound.
    g_autoptr(GstMessage) message = gst_bus_timed_pop_filtered(bus, Bound(kParseBound).count() * GST_MSECOND,
                                                               GstMessageType(type | GST_MESSAGE_ERROR));
    if (!message) {
      pushed.stuck = true;
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      // The factory name identifies the kind of element, where the object's own name would carry a
      // number. It is copied into the string before the message is released.
      GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(message)));
      pushed.failed_in = factory ? gst_plugin_feature_get_name(factory) : GST_MESSAGE_SRC_NAME(message);
    }
    return message && GST_MESSAGE_TYPE(message) == type;
  };
  bool ready = true;
  if (!seeks.empty()) {
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    ready = wait_for(GST_MESSAGE_ASYNC_DONE);
    // A flushing seek makes the sink preroll again and post another ASYNC_DONE. Waiting for it
    // before the next seek keeps each message matched to its own seek. A seek past the last event
    // also gets one, since EOS completes the preroll.
    for (GstClockTime to : seeks)
      ready = ready && gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, to) &&
              wait_for(GST_MESSAGE_ASYNC_DONE);
    // in PAUSED the sink has handed over nothing yet
    EXPECT_TRUE(pushed.events.empty());
  }
  if (ready) {
    // The pipeline posts its EOS message only in PLAYING, so a run with seeks has to leave PAUSED
    // to finish too.
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    wait_for(GST_MESSAGE_EOS);
  }
  // Going to NULL joins the streaming threads; until then KeepEvent could still write to the local
  // it was given.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return pushed;
}

// Ends right after the [Events] line, so a test can add its own Format line or none.
constexpr char kAssHead[] =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,DejaVu Sans,16,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,"
    "1\nStyle: Top,DejaVu Sans,12,&H0000FFFF,&H00FFFFFF,&H00000000,&H00000000,1,0,0,0,100,100,0,0,1,1,0,8,10,10,10,"
    "1\n\n[Events]\n";
// Same fields as the line the element itself writes into an ASS header, whatever Format the script
// had.
constexpr char kAssFormat[] = "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

constexpr GstClockTime Ms(guint64 ms) { return ms * GST_MSECOND; }

struct Row {
  const char* name;
  std::string script;
  const char* caps = "application/x-ass";
  std::vector<Pushed::Event> events = {};  // none: an error from the element
  const char* locale = "C.UTF-8";
};

// ReadOrder counts Dialogue lines, not Comment lines, and counts broken ones too: GOOD is the
// sixth, hence 5. Its times, 4.5 and 5.125 s, give a duration of 625 ms. In the first row
// 0:01:02.25 less one second is 61250 ms. A field that the Format lacks stays empty between its
// commas, as Layer does in the SSA row. The garbage row gives its length, 16, because the literal
// contains NUL bytes. Byte 0x81 has no meaning in Windows-1252, so that row ends in replacement
// characters.
const Row kRows[] = {
    {.name = "ASS with styles",
     .script = std::string(kAssHead) + kAssFormat +
               "Dialogue: 0,0:00:00.50,0:00:02.00,Default,,0,0,0,,FIRST\n"
               "Comment: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,a note\n"
               "Dialogue: 1,0:00:01.00,0:01:02.25,Top,Ann,10,20,30,fade,{\\b1}SECOND\n",
     .events = {{Ms(500), Ms(1500), "0,0,Default,,0,0,0,,FIRST"},
                {Ms(1000), Ms(61250), "1,1,Top,Ann,10,20,30,fade,{\\b1}SECOND"}}},
    {.name = "SSA with Marked=",
     .script = "[Script Info]\nScriptType: v4.00\n\n[V4 Styles]\n"
               "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, TertiaryColour, BackColour, Bold, "
               "Italic, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, AlphaLevel, Encoding\n"
               "Style: Default,DejaVu Sans,16,16777215,16777215,0,0,0,0,1,1,0,2,10,10,10,0,1\n\n[Events]\n"
               "Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
               "Dialogue: Marked=0,0:00:01.00,0:00:04.00,Default,,0000,0000,0000,,OLD STYLE\n",
     .caps = "application/x-ssa",
     .events = {{Ms(1000), Ms(3000), "0,,Default,,0000,0000,0000,,OLD STYLE"}}},
    {.name = "events out of order, sorted by start and numbered in the file's order",
     .script = std::string(kAssHead) + kAssFormat +
               "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,THIRD\n"
               "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,FIRST\n"
               "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,SECOND\n",
     .events = {{Ms(1000), Ms(1000), "1,0,Default,,0,0,0,,FIRST"},
                {Ms(3000), Ms(1000), "2,0,Default,,0,0,0,,SECOND"},
                {Ms(5000), Ms(1000), "0,0,Default,,0,0,0,,THIRD"}}},
    {.name = "a byte order mark and CRLF line ends",
     .script = "\xEF\xBB\xBF[Script Info]\r\nScriptType: v4.00+\r\n\r\n[Events]\r\n"
               "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n"
               "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,ONE\r\n",
     .events = {{0, Ms(1000), "0,0,Default,,0,0,0,,ONE"}}},
    {.name = "commas in the text",
     .script =
         std::string(kAssHead) + kAssFormat + "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,Well, yes, no.\n",
     .events = {{0, Ms(1000), "0,0,Default,,0,0,0,,Well, yes, no."}}},
    {.name = "a Format of fewer fields in another order",
     .script = std::string(kAssHead) + "Format: Start, End, Style, Text\nDialogue: 0:00:02.00,0:00:03.00,Top,ALONE\n",
     .events = {{Ms(2000), Ms(1000), "0,,Top,,,,,,ALONE"}}},
    {.name = "no Format line: the standard fields",
     .script = std::string(kAssHead) + "Dialogue: 0,0:00:02.00,0:00:03.00,Default,,0,0,0,,PLAIN\n",
     .events = {{Ms(2000), Ms(1000), "0,0,Default,,0,0,0,,PLAIN"}}},
    {.name = "events with broken times left out",
     .script = std::string(kAssHead) + kAssFormat +
               "Dialogue: 0,0:00:xx.00,0:00:02.00,Default,,0,0,0,,BAD START\n"
               "Dialogue: 0,0:00:01.00,2.00,Default,,0,0,0,,BAD END\n"
               "Dialogue: 0,0:00:03.00,0:00:02.00,Default,,0,0,0,,ENDS BEFORE IT STARTS\n"
               "Dialogue: 0,0:00:01.00\n"
               "Dialogue: 0,9999999:00:01.00,9999999:00:02.00,Default,,0,0,0,,TOO MANY HOURS\n"
               "Dialogue: 0,0:00:04.5,0:00:05.125,Default,,0,0,0,,GOOD\n",
     .events = {{Ms(4500), Ms(625), "5,0,Default,,0,0,0,,GOOD"}}},
    {.name = "Windows-1252 in a UTF-8 locale",
     .script = std::string(kAssHead) + kAssFormat + "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,caf\xE9\n",
     .events = {{0, Ms(1000), "0,0,Default,,0,0,0,,caf\xC3\xA9"}}},
    {.name = "the locale's charset",
     .script = std::string(kAssHead) + kAssFormat +
               "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,\xF0\xD2\xC9\xD7\xC5\xD4\n",
     .events = {{0, Ms(1000), "0,0,Default,,0,0,0,,\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"}},
     .locale = "ru_RU.KOI8-R"},
    {.name = "bytes no charset reads",
     .script = std::string(kAssHead) + kAssFormat + "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,caf\xE9\x81\n",
     .events = {{0, Ms(1000), "0,0,Default,,0,0,0,,caf\xEF\xBF\xBD\xEF\xBF\xBD"}}},
    {.name = "garbage", .script = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + std::string(3000, '\xA7')},
    {.name = "an empty file", .script = ""},
    {.name = "a script without events", .script = std::string(kAssHead) + kAssFormat},
    {.name = "only broken events",
     .script = std::string(kAssHead) + kAssFormat + "Dialogue: 0,0:00:01.00,soon,Default,,0,0,0,,NEVER\n"},
    {.name = "Dialogue lines outside [Events]",
     .script = "[Script Info]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,MISPLACED\n"},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class SsaScriptParser : public testing::TestWithParam<Row> {};

TEST_P(SsaScriptParser, PushesTheEventsOrFails) {
  const Row& row = GetParam();
  // Unset again before the assertions, since a failing ASSERT_FALSE returns at once and would
  // leave this locale to the next row.
  setenv("LC_ALL", row.locale, 1);
  Pushed pushed = Parse(row.script, row.caps);
  unsetenv("LC_ALL");
  ASSERT_FALSE(pushed.stuck);
  // Checked for failing rows as well: their list is empty, so an event pushed before the error
  // fails the row.
  EXPECT_EQ(pushed.events, row.events);
  if (row.events.empty()) {
    // The error has to come from the parser itself; one from filesrc, say for an unreadable file,
    // does not pass.
    EXPECT_EQ(pushed.failed_in, kSsaScriptParserName);
  } else {
    EXPECT_EQ(pushed.failed_in, "");
    EXPECT_EQ(pushed.caps, row.caps);
  }
}

// Test names take letters, digits and underscores, so "SSA with Marked=" becomes SSA_with_Marked_.
// Rows whose names differ only in punctuation would collide.
std::string RowName(const testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c) name += g_ascii_isalnum(*c) ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Scripts, SsaScriptParser, testing::ValuesIn(kRows), RowName);

// The renderer reads the header as the Matroska track's codec data: all but
// the events, with the Format line the chunks follow.
TEST(SsaScriptParserHeader, IsTheScriptLessItsDialogue) {
  Pushed pushed = Parse(std::string(kAssHead) +
                        "Format: Start, End, Style, Text\n"
                        "Dialogue: 0:00:02.00,0:00:03.00,Top,ALONE\n"
                        "Comment: 0:00:02.00,0:00:03.00,Top,a note\n\n[Fonts]\n");
  // The script's four-field Format line gives way to the standard one, while the Comment line
  // keeps its own fields and the section after [Events] is carried over whole.
  EXPECT_EQ(pushed.header,
            std::string(kAssHead) + kAssFormat + "Comment: 0:00:02.00,0:00:03.00,Top,a note\n\n[Fonts]\n");
}

// A script a little larger than the bound is refused, and nothing of it
// is pushed.
TEST(SsaScriptParserSize, AScriptPastTheBoundIsAnError) {
  std::string script = std::string(kAssHead) + kAssFormat;
  // 1051 bytes with its newline. The loop stops at the first size above the bound, so taking one
  // line off again always lands at or below it.
  const std::string line = "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,," + std::string(1000, 'A') + "\n";
  while (script.size() <= kMostScriptBytes) script += line;
  Pushed pushed = Parse(script);
  ASSERT_FALSE(pushed.stuck);
  EXPECT_EQ(pushed.failed_in, kSsaScriptParserName);
  EXPECT_TRUE(pushed.events.empty());
  // one line less is read
  script.resize(script.size() - line.size());
  pushed = Parse(script);
  EXPECT_EQ(pushed.failed_in, "");
  EXPECT_FALSE(pushed.events.empty());
}

// playbin seeks every stream, back as well as forward: after the last
// seek come the events that end after it, from the script read again.
TEST(SsaScriptParserSeek, GivesTheEventsFromTheSeekOn) {
  // The last event in time stands first in the file, so its ReadOrder is 0 and the order expected
  // below also shows the sorting.
  const std::string script = std::string(kAssHead) + kAssFormat +
                             "Dialogue: 0,0:00:04.00,0:00:06.00,Default,,0,0,0,,THIRD\n"
                             "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,FIRST\n"
                             "Dialogue: 0,0:00:02.00,0:00:03.00,Default,,0,0,0,,SECOND\n";
  const Pushed::Event first = {0, Ms(1000), "1,0,Default,,0,0,0,,FIRST"};
  const Pushed::Event second = {Ms(2000), Ms(1000), "2,0,Default,,0,0,0,,SECOND"};
  const Pushed::Event third = {Ms(4000), Ms(2000), "0,0,Default,,0,0,0,,THIRD"};
  // An event is kept when it ends after the seek's position, and keeps its own start: at 2500 ms
  // SECOND, 2000 to 3000 ms, still comes with 2000, while FIRST, ended at 1000, does not. Past
  // 6000 ms nothing is left, which is a plain end and no error, as the script does hold events.
  const struct {
    std::vector<GstClockTime> seeks;
    std::vector<Pushed::Event> events;
  } cases[] = {
      {{Ms(5000)}, {third}},
      {{Ms(5000), Ms(2500)}, {second, third}},
      {{Ms(5000), 0}, {first, second, third}},
      {{Ms(7000)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.seeks));
    Pushed pushed = Parse(script, "application/x-ass", c.seeks);
    ASSERT_FALSE(pushed.stuck);
    EXPECT_EQ(pushed.failed_in, "");
    EXPECT_EQ(pushed.events, c.events);
  }
}

}  // namespace
