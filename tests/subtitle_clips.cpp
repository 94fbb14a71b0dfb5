/*
 * Makes movie and sound clips with ffmpeg and composes the subtitle texts that go into them. A
 * public maker hands a recipe to Once, which runs it on the first request and returns copies of
 * the stored result after that. The recipe gathers ffmpeg's arguments, writes any subtitle input
 * into one shared folder and lets Run encode the clip. Clips with subtitles then pass through
 * Decodable, which opens them in a GStreamer pipeline to learn whether the track can be decoded. A
 * failure of ffmpeg or of decoding travels as text in why_not, so that is the field to check.
 */
#include "tests/subtitle_clips.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "tests/child_process.h"
#include "tests/clips.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// ffmpeg makes each of these in about a second; a busy machine takes longer.
constexpr milliseconds kMakeBound{60000};
// How long GStreamer may take to find a clip's streams.
constexpr milliseconds kProbeBound{20000};

const std::string& Folder() {
  // The static's initialiser runs once, even with several threads calling, so the folder is made
  // before the first path in it is handed out.
  static const std::string folder = [] {
    std::string path = TestFolder() + "/subtitle-clips";
    fs::create_directories(path);
    return path;
  }();
  return folder;
}

// Whole seconds only, since the division drops the rest: 2500 ms gives "2".
std::string Seconds(milliseconds length = kMovieLength) { return std::to_string(length.count() / 1000); }

// The blue picture and the tone, as ffmpeg's first two inputs.
std::vector<std::string> PictureAndTone(double tone = kFirstTone, milliseconds length = kMovieLength) {
  // The picture is input 0 and the tone input 1, so whatever a caller adds starts at input 2; the
  // -map numbers further down rely on this order. The 10 pictures a second are also what the
  // MicroDVD text counts in.
  return {"-f", "lavfi", "-i", "color=c=blue:size=320x240:rate=10:duration=" + Seconds(length),
          "-f", "lavfi", "-i", "sine=frequency=" + std::to_string(int(tone)) + ":duration=" + Seconds(length)};
}

const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};

// Takes the arguments by value because it appends the output path, which ffmpeg wants last; the
// path's extension also picks the container. On failure the path is left empty and why_not carries
// what ffmpeg said.
Made Run(const std::string& path, std::vector<std::string> args) {
  args.push_back(path);
  ChildResult made = Ffmpeg(args, Bound(kMakeBound));
  if (made.status != 0) return {"", "ffmpeg cannot make " + path + ": " + made.err};
  return {path, ""};
}

// The temporary stream closes at the end of the statement, so the bytes are written out before
// ffmpeg is started to read them.
void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// One DVD subtitle: a white box over the lower part of the picture, from
// the start on, as a VobSub pair (index and MPEG program stream) that
// ffmpeg copies into Matroska as it stands. The box is RLE-coded as lines
// that each fill to their end in colour 1.
std::string WriteVobSub() {
  const int left = 40, top = 180, width = 240, height = 40;
  std::string lines;
  // One two-byte code for each line of a field: 40 / 2 = 20 lines make 40 bytes. The length is
  // given because the code begins with a NUL, which would otherwise end the string at once.
  for (int y = 0; y < height / 2; ++y) lines += std::string("\x00\x01", 2);
  auto u16 = [](int value) { return std::string{char(value >> 8), char(value & 0xff)}; };
  // Offsets count from the start of the subtitle unit, whose first 4 bytes are its size and the
  // control offset. So the top field is at 4, the bottom field at 4 + 40 = 44 and the control
  // sequence at 84.
  const int top_field = 4, bottom_field = top_field + int(lines.size());
  const int control = bottom_field + int(lines.size());
  const int right = left + width - 1, bottom = top + height - 1;
  // Two 12-bit numbers are packed into three bytes, each edge inclusive. For left 40 and right 279
  // that is 0x028 and 0x117, giving 02 81 17; top 180 and bottom 219 give 0b 40 db.
  std::string coordinates = {char(left >> 4), char((left & 15) << 4 | right >> 8), char(right & 0xff),
                             char(top >> 4),  char((top & 15) << 4 | bottom >> 8), char(bottom & 0xff)};
  // colour 1 is the palette's white, opaque; the background clear
  std::string commands = std::string("\x03\x00\x10\x04\x00\xf0\x05", 7) + coordinates + "\x06" + u16(top_field) +
                         u16(bottom_field) + "\x01\xff";
  std::string sequence = u16(0) + u16(control) + commands;  // the last points at itself
  // The same lines serve both fields, as the box looks alike on odd and even rows. This order must
  // match the offsets worked out above.
  std::string body = lines + lines + sequence;
  // The size counts the two leading numbers too: 40 + 40 + 24 bytes of body and 4 more make 108.
  std::string spu = u16(4 + int(body.size())) + u16(control) + body;
  // PES of private stream 1, PTS 0, substream 0x20: the first subtitle track
  std::string pes_header = std::string("\x81\x80\x05\x21\x00\x01\x00\x01", 8);
  std::string payload = "\x20" + spu;
  // The length field covers only what follows it: 8 bytes of header and 109 of payload, so 117. A
  // change to the box's height carries through to it by itself.
  std::string pes =
      std::string("\x00\x00\x01\xbd", 4) + u16(int(pes_header.size() + payload.size())) + pes_header + payload;
  std::string pack = std::string("\x00\x00\x01\xba\x44\x00\x04\x00\x04\x01\x01\x89\xc3\xf8", 14);
  const std::string base = Folder() + "/dvd";
  Write(base + ".sub", pack + pes);
  // Two colours and 14 fillers make the 16 entries of a VobSub palette.
  std::string palette = "000000, ffffff";
  for (int i = 2; i < 16; ++i) palette += ", 000000";
  Write(base + ".idx", "# VobSub index file, v7 (do not modify this line!)\nsize: 320x240\npalette: " + palette +
                           "\n\nid: en, index: 0\ntimestamp: 00:00:00:000, filepos: 000000000\n");
  // Only the index is returned; ffmpeg finds the .sub by the same base name, so the two must stay
  // side by side.
  return base + ".idx";
}

// Why GStreamer here would not show the subtitles of `path`: "" when a
// subtitle stream of it decodes to text or a subpicture.
std::string WhyNotDecoded(const std::string& path) {
  gst_init(nullptr, nullptr);
  // Filled in by signal handlers that may run on GStreamer's own threads, hence the lock. It lives
  // on this function's stack, so the pipeline must be shut down before the function returns.
  struct Found {
    std::mutex lock;
    bool subtitles = false;
    std::string unknown;
  } found;
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* decode = gst_element_factory_make("uridecodebin", nullptr);
  if (!decode) {
    gst_object_unref(pipeline);
    return "no uridecodebin";
  }
  gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
  g_object_set(decode, "uri", uri, nullptr);
  g_free(uri);
  gst_bin_add(GST_BIN(pipeline), decode);
  g_signal_connect(decode, "pad-added", G_CALLBACK(+[](GstElement* element, GstPad* pad, Found* seen) {
                     // A new pad may not have settled its caps yet; then those it could offer are
                     // asked for instead.
                     GstCaps* caps = gst_pad_get_current_caps(pad);
                     if (!caps) caps = gst_pad_query_caps(pad, nullptr);
                     std::string name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
                     gst_caps_unref(caps);
                     {
                       // The lock is held for the note alone and let go before the calls into
                       // GStreamer below, so that it is not held while they run.
                       std::lock_guard<std::mutex> hold(seen->lock);
                       if (name == "text/x-raw" || name.rfind("subpicture/", 0) == 0) seen->subtitles = true;
                     }
                     // Each pad gets a sink, picture and sound included, because a stream with
                     // nowhere to go would stop with an error before the pipeline settles. The
                     // sink joins the pipeline and takes on its state before the link, so it is
                     // ready when data arrives.
                     GstElement* sink = gst_element_factory_make("fakesink", nullptr);
                     GstElement* bin = GST_ELEMENT(gst_element_get_parent(element));
                     gst_bin_add(GST_BIN(bin), sink);
                     gst_element_sync_state_with_parent(sink);
                     GstPad* into = gst_element_get_static_pad(sink, "sink");
                     gst_pad_link(pad, into);
                     gst_object_unref(into);
                     gst_object_unref(bin);
                   }),
                   &found);
  g_signal_connect(decode, "unknown-type", G_CALLBACK(+[](GstElement*, GstPad*, GstCaps* caps, Found* seen) {
                     gchar* text = gst_caps_to_string(caps);
                     std::lock_guard<std::mutex> hold(seen->lock);
                     // Keeps the last type reported, whichever stream it belongs to; it only adds
                     // detail to the message at the end.
                     seen->unknown = text;
                     g_free(text);
                   }),
                   &found);
  // Paused is enough: the sinks wait for their first data, which has to be decoded to reach them,
  // and nothing needs to play on.
  gst_element_set_state(pipeline, GST_STATE_PAUSED);
  GstBus* bus = gst_element_get_bus(pipeline);
  // GStreamer counts in nanoseconds, so milliseconds are multiplied: 20000 ms becomes 20 s.
  // Success, an error and a timeout are not told apart here; what the handlers noted decides the
  // answer.
  GstMessage* message = gst_bus_timed_pop_filtered(bus, Bound(kProbeBound).count() * GST_MSECOND,
                                                   GstMessageType(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR));
  if (message) gst_message_unref(message);
  gst_object_unref(bus);
  // Going to NULL stops the streaming threads, so no handler touches `found` afterwards; GStreamer
  // also wants it before the last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  std::lock_guard<std::mutex> hold(found.lock);
  if (found.subtitles) return "";
  return "GStreamer here has no decoder for the subtitles of " + path +
         (found.unknown.empty() ? "" : " (" + found.unknown + ")");
}

// A clip that ffmpeg could not make keeps that reason and is not probed. One that fails the probe
// keeps its path, so a path that is set does not mean the clip is usable.
Made Decodable(Made made) {
  if (made.why_not.empty()) made.why_not = WhyNotDecoded(made.path);
  return made;
}

// Each clip once in the process, the first caller's.
Made Once(const std::string& name, Made (*make)()) {
  static std::mutex lock;
  static std::vector<std::pair<std::string, Made>> made;
  // Held while the clip is made, so a second caller waits for the finished file instead of writing
  // the same one. A recipe must therefore not call Once itself, as it would wait for its own lock.
  std::lock_guard<std::mutex> hold(lock);
  for (const auto& [key, clip] : made)
    if (key == name) return clip;
  // Failures are stored as well: a clip that could not be made gives the same reason again without
  // another try.
  made.emplace_back(name, make());
  return made.back().second;
}

// Writes the subtitles as input 2 beside the picture and tone, then encodes all three. SubRip and
// mov_text start from the same SRT text, but their base names differ, so neither overwrites the
// other's file.
Made MakeMovieWith(Embedded kind) {
  const std::string base = Folder() + "/" + Name(kind);
  std::string input;
  switch (kind) {
    case Embedded::kSubRip:
    case Embedded::kMovText:
      input = base + ".srt";
      Write(input, SubtitleFileText(SideFile::kSrt, Line::kWide));
      break;
    case Embedded::kAss:
      input = base + ".ass";
      Write(input, SubtitleFileText(SideFile::kAss, Line::kWide));
      break;
    case Embedded::kWebVtt:
      input = base + ".vtt";
      Write(input, SubtitleFileText(SideFile::kVtt, Line::kWide));
      break;
    case Embedded::kDvd:
      input = WriteVobSub();
      break;
  }
  std::vector<std::string> args = PictureAndTone();
  // The maps fix the order of the streams as picture, sound, subtitles.
  args.insert(args.end(), {"-i", input, "-map", "0", "-map", "1", "-map", "2"});
  args.insert(args.end(), kH264.begin(), kH264.end());
  const char* codec = kind == Embedded::kSubRip   ? "srt"
                      : kind == Embedded::kAss    ? "ass"
                      : kind == Embedded::kWebVtt ? "webvtt"
                      : kind == Embedded::kDvd    ? "copy"
                                                  : "mov_text";
  // The sound follows the container chosen below: AAC for MP4, which mov_text needs, and Vorbis
  // for Matroska.
  args.insert(args.end(), {"-c:a", kind == Embedded::kMovText ? "aac" : "libvorbis", "-c:s", codec, "-metadata:s:s:0",
                           "language=eng", "-disposition:s:0", "default", "-t", Seconds()});
  return Decodable(Run(base + (kind == Embedded::kMovText ? ".mp4" : ".mkv"), args));
}

}  // namespace

const char* Name(Embedded kind) {
  switch (kind) {
    case Embedded::kSubRip:
      return "srt";
    case Embedded::kAss:
      return "ass";
    case Embedded::kWebVtt:
      return "webvtt";
    case Embedded::kDvd:
      return "dvdsub";
    case Embedded::kMovText:
      return "mov_text";
  }
  return "?";
}

Made MovieWith(Embedded kind) {
  // Once takes a plain function pointer, so a lambda that captured `kind` would not convert; hence
  // one lambda for each kind.
  switch (kind) {
    case Embedded::kSubRip:
      return Once("srt", [] { return MakeMovieWith(Embedded::kSubRip); });
    case Embedded::kAss:
      return Once("ass", [] { return MakeMovieWith(Embedded::kAss); });
    case Embedded::kWebVtt:
      return Once("webvtt", [] { return MakeMovieWith(Embedded::kWebVtt); });
    case Embedded::kDvd:
      return Once("dvdsub", [] { return MakeMovieWith(Embedded::kDvd); });
    case Embedded::kMovText:
      return Once("mov_text", [] { return MakeMovieWith(Embedded::kMovText); });
  }
  return {"", "no such kind"};
}

Made PlainMovie() {
  // With no maps given, ffmpeg picks one picture and one sound stream by itself. There are no
  // subtitles to probe, so the result of Run is final.
  return Once("plain", [] {
    std::vector<std::string> args = PictureAndTone();
    args.insert(args.end(), kH264.begin(), kH264.end());
    args.insert(args.end(), {"-c:a", "aac"});
    return Run(Folder() + "/plain.mp4", args);
  });
}

Made LongMovie() {
  return Once("long", [] {
    std::vector<std::string> args = PictureAndTone(kFirstTone, kLongMovieLength);
    args.insert(args.end(), kH264.begin(), kH264.end());
    args.insert(args.end(), {"-c:a", "libvorbis"});
    return Run(Folder() + "/long.mkv", args);
  });
}

Made SoundAlone() {
  return Once("sound", [] {
    return Run(Folder() + "/sound.ogg",
               {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + Seconds(), "-c:a", "libvorbis"});
  });
}

Made TwoSoundTracks() {
  return Once("two sounds", [] {
    std::vector<std::string> args = PictureAndTone(kFirstTone, kLongMovieLength);
    args.insert(args.end(),
                {"-f", "lavfi", "-i",
                 "sine=frequency=" + std::to_string(int(kSecondTone)) + ":duration=" + Seconds(kLongMovieLength)});
    // Without the maps ffmpeg would take only one of the two sounds. The tones differ, so the
    // frequency heard tells which track is playing.
    args.insert(args.end(), {"-map", "0", "-map", "1", "-map", "2"});
    args.insert(args.end(), kH264.begin(), kH264.end());
    args.insert(args.end(), {"-c:a", "libvorbis", "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=jpn",
                             "-disposition:a:0", "default", "-disposition:a:1", "0"});
    return Run(Folder() + "/two sounds.mkv", args);
  });
}

Made ThreeSubtitleTracks() {
  return Once("three subtitles", [] {
    const struct {
      const char* language;
      Line line;
    } tracks[] = {{"eng", Line::kWide}, {"fre", Line::kNarrow}, {"ger", Line::kWide}};
    std::vector<std::string> args = PictureAndTone(kFirstTone, kLongMovieLength);
    // The files become inputs 2, 3 and 4 in the order of the table, which the maps and the stream
    // numbers below count on. The middle track has the narrow line, so a step to either neighbour
    // changes what is shown.
    for (const auto& track : tracks) {
      std::string file = Folder() + "/three." + track.language + ".srt";
      Write(file, SubtitleFileText(SideFile::kSrt, track.line, kLongMovieLength));
      args.insert(args.end(), {"-i", file});
    }
    args.insert(args.end(), {"-map", "0", "-map", "1", "-map", "2", "-map", "3", "-map", "4"});
    args.insert(args.end(), kH264.begin(), kH264.end());
    args.insert(args.end(), {"-c:a", "libvorbis", "-c:s", "srt"});
    // For i = 1 this gives "-metadata:s:s:1 language=fre" and "-disposition:s:1 0", so only the
    // first track is marked default.
    for (int i = 0; i < 3; ++i) {
      std::string stream = "s:" + std::to_string(i);
      args.insert(args.end(), {"-metadata:s:" + stream, std::string("language=") + tracks[i].language,
                               "-disposition:" + stream, i == 0 ? "default" : "0"});
    }
    args.insert(args.end(), {"-t", Seconds(kLongMovieLength)});
    return Decodable(Run(Folder() + "/three subtitles.mkv", args));
  });
}

const char* Extension(SideFile kind) {
  switch (kind) {
    case SideFile::kSrt:
      return ".srt";
    case SideFile::kAss:
      return ".ass";
    case SideFile::kSsa:
      return ".ssa";
    case SideFile::kVtt:
      return ".vtt";
    case SideFile::kSub:
      return ".sub";
  }
  return "";
}

namespace {

// "HH:MM:SS" and the milliseconds after `mark`, or centiseconds for SSA.
std::string Clock(milliseconds at, const char* mark, bool centiseconds = false) {
  // Fractions are cut, not rounded: 83456 ms with "," gives "00:01:23,456", and in centiseconds
  // with "." it gives "0:01:23.45".
  long ms = at.count();
  char text[32];
  if (centiseconds)
    snprintf(text, sizeof text, "%ld:%02ld:%02ld%s%02ld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, mark,
             ms % 1000 / 10);
  else
    snprintf(text, sizeof text, "%02ld:%02ld:%02ld%s%03ld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, mark,
             ms % 1000);
  return text;
}

}  // namespace

// One line from the start to the movie's end. GStreamer's type finding
// looks at a file's first 129 bytes and takes a shorter one for no
// subtitles at all, so the short kinds end in blank lines, or a note.
std::string SubtitleFileText(SideFile kind, Line line, milliseconds end) {
  const std::string text = line == Line::kWide ? kWideLine : kNarrowLine;
  // 200 blank lines pass the 129 bytes however short the text is; the ASS and SSA headers are long
  // enough without them.
  const std::string padding(200, '\n');
  const std::string ssa_times = "0:00:00.00," + Clock(end, ".", true);
  switch (kind) {
    case SideFile::kSrt:
      return "1\n00:00:00,000 --> " + Clock(end, ",") + "\n" + text + "\n" + padding;
    case SideFile::kVtt:
      return "WEBVTT\n\nNOTE The one cue lasts as long as the movie, whose picture is of one colour, so that the "
             "text stands out.\n\n00:00:00.000 --> " +
             Clock(end, ".") + "\n" + text + "\n";
    // One picture lasts 100 ms, so an end at 10000 ms becomes picture 100. This must change along
    // with the rate in PictureAndTone.
    case SideFile::kSub:
      // MicroDVD counts the movie's pictures, 10 a second
      return "{0}{" + std::to_string(end.count() / 100) + "}" + text + "\n" + padding;
    // PlayResX and PlayResY equal the 320x240 picture, here and for SSA, so font size and margins
    // are in the picture's own pixels.
    case SideFile::kAss:
      return "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n[V4+ Styles]\n"
             "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
             "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
             "Alignment, MarginL, MarginR, MarginV, Encoding\n"
             "Style: Default,DejaVu Sans,16,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,"
             "2,10,10,10,1\n\n[Events]\n"
             "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
             "Dialogue: 0," +
             ssa_times + ",Default,,0,0,0,," + text + "\n";
    case SideFile::kSsa:
      return "[Script Info]\nScriptType: v4.00\nPlayResX: 320\nPlayResY: 240\n\n[V4 Styles]\n"
             "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, TertiaryColour, BackColour, Bold, "
             "Italic, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, AlphaLevel, Encoding\n"
             "Style: Default,DejaVu Sans,16,16777215,16777215,0,0,0,0,1,1,0,2,10,10,10,0,1\n\n[Events]\n"
             "Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
             "Dialogue: Marked=0," +
             ssa_times + ",Default,,0000,0000,0000,," + text + "\n";
  }
  return "";
}
