/*
 * Finds, parses and times PCM WAV files as a GStreamer element built on GstBaseParse. ReadHeader
 * is shared: the type finder uses it to claim a file, and HandleFrame uses it again on the stream
 * itself. Until the header has been read, HandleFrame only asks for more data; then it sets the
 * source caps, skips to the samples and cuts them into timed frames. The WavPcm kept in the
 * element is what HandleFrame and Convert both compute from, so times and seek positions agree.
 */
#include "linux/graph/wav_pcm_parser.h"

#include <cstring>

#include <gst/audio/audio.h>
#include <gst/base/gstbaseparse.h>
#include <gst/gst.h>

#include "linux/graph/process_plugins.h"

namespace {

// What the header says of the samples, and where they lie.
struct WavPcm {
  bool big_endian = false;
  int channels = 0;
  int rate = 0;
  int bits = 0;
  // Counted from the start of the file, like the frame offsets it is compared with.
  guint64 data_start = 0;
  guint64 data_size = 0;
  // Bytes of one sample for every channel: 24-bit stereo gives 2 * 24 / 8 = 6.
  int Block() const { return channels * bits / 8; }
};

// kNeedMore means the bytes so far fit but stop short of the data chunk; kNotOurs is final.
enum class Header { kFound, kNeedMore, kNotOurs };

constexpr gsize kRiffStart = 12;  // "RIFF", its size, "WAVE"
constexpr gsize kChunkHeader = 8;
constexpr gsize kPcmFields = 16;
constexpr guint16 kWavePcm = 1;
// A header is read in one piece: the chunks before the data (fmt, fact,
// LIST, bext) are this at most in the files seen.
constexpr gsize kMostHeader = 64 * 1024;
constexpr int kMostChannels = 18;  // the positions a WAV channel mask has

// At any alignment: GStreamer's macros read a field in one load, which a
// misaligned one does not allow.
guint32 Read(const guint8* at, int bytes, bool big_endian) {
  // The most significant byte goes in first: 12 34 (hex) reads as 0x1234 big-endian and as 0x3412
  // little-endian.
  guint32 value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | at[big_endian ? i : bytes - 1 - i];
  return value;
}
guint32 Read32(const guint8* at, bool big_endian) { return Read(at, 4, big_endian); }
guint16 Read16(const guint8* at, bool big_endian) { return guint16(Read(at, 2, big_endian)); }

// Ours are RIFX files of integer PCM, and RIFF files of 64-bit integer PCM,
// which wavparse has no caps for; wavparse reads every other.
Header ReadHeader(const guint8* data, gsize size, WavPcm* wav) {
  if (size < kRiffStart) return Header::kNeedMore;
  bool rifx = memcmp(data, "RIFX", 4) == 0;
  if ((!rifx && memcmp(data, "RIFF", 4) != 0) || memcmp(data + 8, "WAVE", 4) != 0) return Header::kNotOurs;
  *wav = {};
  wav->big_endian = rifx;
  bool format = false;
  for (gsize at = kRiffStart;;) {
    // Also reached when a chunk's size leads past the bytes at hand. At kMostHeader the search
    // gives up rather than ask for more.
    if (at + kChunkHeader > size) return size >= kMostHeader ? Header::kNotOurs : Header::kNeedMore;
    guint64 chunk = Read32(data + at + 4, rifx);
    if (memcmp(data + at, "data", 4) == 0) {
      // Without a format chunk before them, the samples have no known block size or rate.
      if (!format) return Header::kNotOurs;
      wav->data_start = at + kChunkHeader;
      wav->data_size = chunk;
      return Header::kFound;
    }
    if (memcmp(data + at, "fmt ", 4) == 0) {
      // A longer format chunk is accepted, but only its first 16 bytes are looked at.
      if (chunk < kPcmFields) return Header::kNotOurs;
      if (at + kChunkHeader + kPcmFields > size) return Header::kNeedMore;
      const guint8* fields = data + at + kChunkHeader;
      wav->channels = Read16(fields + 2, rifx);
      wav->rate = int(Read32(fields + 4, rifx));
      wav->bits = Read16(fields + 14, rifx);
      bool ours = rifx ? wav->bits == 8 || wav->bits == 16 || wav->bits == 24 || wav->bits == 32 || wav->bits == 64
                       : wav->bits == 64;
      // Only format tag 1 passes, so a file with the extensible tag is refused even if its samples
      // are integers. A rate too large for int has turned negative by now and is refused too. The
      // channel limit also keeps SetSourceCaps within its positions array.
      if (Read16(fields, rifx) != kWavePcm || !ours || wav->channels < 1 || wav->channels > kMostChannels ||
          wav->rate <= 0)
        return Header::kNotOurs;
      format = true;
    }
    // Chunks are padded to an even length that their size leaves out: a chunk of 5 bytes at 12
    // puts the next one at 12 + 8 + 5 + 1 = 26.
    at += kChunkHeader + chunk + (chunk & 1);
  }
}

// The samples as they are given on: 64-bit ones cut to 32.
GstAudioFormat OutFormat(const WavPcm& wav) {
  // The 16, 24 and 32-bit cases need no look at the byte order: ReadHeader lets little-endian
  // files through only with 64 bits.
  switch (wav.bits) {
    case 8:
      return GST_AUDIO_FORMAT_U8;
    case 16:
      return GST_AUDIO_FORMAT_S16BE;
    case 24:
      return GST_AUDIO_FORMAT_S24BE;
    case 32:
      return GST_AUDIO_FORMAT_S32BE;
    default:
      return wav.big_endian ? GST_AUDIO_FORMAT_S32BE : GST_AUDIO_FORMAT_S32LE;
  }
}

// `parent` must stay first, as GObject and Self() treat a pointer to one as a pointer to the
// other. GObject allocates the instance zero-filled and runs no C++ constructor, so a member that
// needs one would not be set up.
struct WavPcmParser {
  GstBaseParse parent;
  bool read;  // the header, into `wav`
  WavPcm wav;
};

struct WavPcmParserClass {
  GstBaseParseClass parent_class;
};

WavPcmParser* Self(GstBaseParse* parse) { return reinterpret_cast<WavPcmParser*>(parse); }

// 20 ms of samples a frame.
constexpr int kFramesASecond = 50;

gboolean Start(GstBaseParse* parse) {
  // A restarted element may be given another file, so its header is read anew.
  Self(parse)->read = false;
  gst_base_parse_set_min_frame_size(parse, kRiffStart);
  return true;
}

// The incoming caps say nothing of rate or channels; the source caps are set from the header
// instead.
gboolean SetSinkCaps(GstBaseParse*, GstCaps*) { return true; }

bool SetSourceCaps(GstBaseParse* parse, const WavPcm& wav) {
  GstAudioInfo info;
  gst_audio_info_init(&info);
  GstAudioChannelPosition positions[kMostChannels];
  // GStreamer numbers its positions in the order of the WAV channel mask, so stereo gets 0 and 1,
  // front left and front right. A single channel needs the mono position instead.
  for (int i = 0; i < wav.channels; ++i)
    positions[i] = wav.channels == 1 ? GST_AUDIO_CHANNEL_POSITION_MONO : GstAudioChannelPosition(i);
  gst_audio_info_set_format(&info, OutFormat(wav), wav.rate, wav.channels, positions);
  g_autoptr(GstCaps) caps = gst_audio_info_to_caps(&info);
  return caps && gst_pad_set_caps(GST_BASE_PARSE_SRC_PAD(parse), caps);
}

// 64-bit samples keep their high half, their first four bytes in RIFX.
GstBuffer* CutTo32Bits(GstBuffer* samples, bool big_endian) {
  GstMapInfo in;
  if (!gst_buffer_map(samples, &in, GST_MAP_READ)) return nullptr;
  GstBuffer* cut = gst_buffer_new_allocate(nullptr, in.size / 2, nullptr);
  GstMapInfo out;
  if (gst_buffer_map(cut, &out, GST_MAP_WRITE)) {
    // Two little-endian samples, 16 bytes, become 8: bytes 4 to 7 go to 0, and 12 to 15 go to 4.
    for (gsize i = 0; i + 8 <= in.size; i += 8) memcpy(out.data + i / 2, in.data + i + (big_endian ? 0 : 4), 4);
    gst_buffer_unmap(cut, &out);
  }
  gst_buffer_unmap(samples, &in);
  return cut;
}

GstFlowReturn HandleFrame(GstBaseParse* parse, GstBaseParseFrame* frame, gint* skipsize) {
  WavPcmParser* self = Self(parse);
  GstMapInfo map;
  if (!gst_buffer_map(frame->buffer, &map, GST_MAP_READ)) return GST_FLOW_ERROR;
  if (!self->read) {
    Header header = ReadHeader(map.data, map.size, &self->wav);
    gsize size = map.size;
    gst_buffer_unmap(frame->buffer, &map);
    if (header == Header::kNeedMore && !GST_BASE_PARSE_DRAINING(parse)) {
      // Returning OK with nothing finished or skipped asks the base class for more; the larger
      // minimum makes it come back with at least that much. The request doubles from 12 bytes up
      // to kMostHeader.
      gst_base_parse_set_min_frame_size(parse, MIN(size * 2, kMostHeader));
      return GST_FLOW_OK;
    }
    if (header != Header::kFound || !SetSourceCaps(parse, self->wav)) {
      GST_ELEMENT_ERROR(parse, STREAM, DEMUX, (nullptr), ("no WAV header of PCM samples"));
      return GST_FLOW_ERROR;
    }
    self->read = true;
    // From here on a frame should hold at least one whole block. Skipping data_start bytes makes
    // the next frame begin at the first sample.
    gst_base_parse_set_min_frame_size(parse, self->wav.Block());
    *skipsize = gint(self->wav.data_start);
    return GST_FLOW_OK;
  }
  gst_buffer_unmap(frame->buffer, &map);
  const WavPcm& wav = self->wav;
  const guint64 block = wav.Block();
  const guint64 end = wav.data_start + wav.data_size;
  // chunks after the data are no sound
  if (frame->offset >= end) return GST_FLOW_EOS;
  guint64 bytes = MIN(gst_buffer_get_size(frame->buffer), end - frame->offset);
  // 16-bit stereo at 48000 Hz gives 4 * 960 = 3840 bytes. MAX keeps one block a frame for rates
  // below 50, where the division gives 0.
  bytes = MIN(bytes, block * MAX(1, wav.rate / kFramesASecond));
  bytes -= bytes % block;
  // Less than one block is left, as when the data ends in the middle of one: it is skipped, since
  // a frame of no bytes would not move the stream on.
  if (bytes == 0) {
    *skipsize = gint(gst_buffer_get_size(frame->buffer));
    return GST_FLOW_OK;
  }
  // Counted in the file's own bytes, before any cut to 32 bits, because the offsets it divides are
  // the file's too.
  const guint64 byte_rate = block * wav.rate;
  if (wav.bits == 64) {
    g_autoptr(GstBuffer) samples = gst_buffer_copy_region(frame->buffer, GST_BUFFER_COPY_MEMORY, 0, bytes);
    frame->out_buffer = CutTo32Bits(samples, wav.big_endian);
    if (!frame->out_buffer) return GST_FLOW_ERROR;
  }
  // The time belongs on the buffer that is sent on, which for 64-bit samples is the cut copy.
  GstBuffer* timed = frame->out_buffer ? frame->out_buffer : frame->buffer;
  GST_BUFFER_PTS(timed) = gst_util_uint64_scale(frame->offset - wav.data_start, GST_SECOND, byte_rate);
  GST_BUFFER_DURATION(timed) = gst_util_uint64_scale(bytes, GST_SECOND, byte_rate);
  // `bytes` is what was consumed of the input, twice the size of the output when the samples were
  // cut.
  return gst_base_parse_finish_frame(parse, frame, gint(bytes));
}

// From the byte rate, where the default would estimate from the frames
// seen so far: a seek lands on the sample frame that holds its time.
gboolean Convert(GstBaseParse* parse, GstFormat from, gint64 value, GstFormat to, gint64* result) {
  WavPcmParser* self = Self(parse);
  const WavPcm& wav = self->wav;
  // Before the header is read there may be no byte rate to divide by.
  if (!self->read || value < 0 || from == to) return gst_base_parse_convert_default(parse, from, value, to, result);
  const gint64 block = wav.Block();
  const gint64 byte_rate = block * wav.rate;
  const gint64 start = gint64(wav.data_start);
  if (from == GST_FORMAT_BYTES && to == GST_FORMAT_TIME) {
    *result = gint64(gst_util_uint64_scale(MAX(value - start, 0), GST_SECOND, byte_rate));
    return true;
  }
  if (from == GST_FORMAT_TIME && to == GST_FORMAT_BYTES) {
    // Rounded down to a whole block, or the channels and bytes after a seek would be out of step.
    // With 16-bit stereo at 44100 Hz and data at 44, 0.1 ms is 17 bytes, cut to 16, which gives
    // 60.
    gint64 bytes = gint64(gst_util_uint64_scale(value, byte_rate, GST_SECOND));
    *result = start + bytes - bytes % block;
    return true;
  }
  return gst_base_parse_convert_default(parse, from, value, to, result);
}

void InitClass(gpointer klass, gpointer) {
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  // GstBaseParse makes its pads from the templates named "sink" and "src", so both names must
  // stay.
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string(kWavPcmType)));
  gst_element_class_add_pad_template(
      element_class,
      gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                           gst_caps_from_string("audio/x-raw, format=(string){ U8, S16BE, S24BE, S32BE, S32LE }, "
                                                "layout=(string)interleaved")));
  gst_element_class_set_static_metadata(element_class, "RIFX and 64-bit WAV reader", "Codec/Demuxer/Audio",
                                        "Reads the PCM WAV files that wavparse refuses", "Tolvenik");
  GstBaseParseClass* parse_class = GST_BASE_PARSE_CLASS(klass);
  parse_class->start = Start;
  parse_class->set_sink_caps = SetSinkCaps;
  parse_class->handle_frame = HandleFrame;
  parse_class->convert = Convert;
}

// A type name can be registered only once in a process; the static keeps the first result for
// later calls.
GType WavPcmParserType() {
  static const GType type = [] {
    GTypeInfo info = {};
    info.class_size = sizeof(WavPcmParserClass);
    info.class_init = InitClass;
    info.instance_size = sizeof(WavPcmParser);
    return g_type_register_static(GST_TYPE_BASE_PARSE, "TolvenikWavPcmParser", &info, GTypeFlags(0));
  }();
  return type;
}

gboolean InitPlugin(GstPlugin* plugin) {
  return gst_element_register(plugin, kWavPcmParserName, GST_RANK_PRIMARY, WavPcmParserType());
}

}  // namespace

void FindWavPcmForParser(GstTypeFind* find, void*) {
  // Twelve bytes are enough to turn away other files before a larger peek.
  const guint8* start = gst_type_find_peek(find, 0, kRiffStart);
  if (!start || (memcmp(start, "RIFX", 4) != 0 && memcmp(start, "RIFF", 4) != 0) || memcmp(start + 8, "WAVE", 4) != 0)
    return;
  guint64 length = gst_type_find_get_length(find);
  // The length is 0 when the source does not know it.
  gsize want = length ? MIN(length, kMostHeader) : kMostHeader;
  const guint8* data = nullptr;
  // A peek fails if the source has fewer bytes than asked for, so the request is halved until one
  // succeeds or falls below 12. The header is then found only if the data chunk begins within that
  // piece.
  for (; want >= kRiffStart && !(data = gst_type_find_peek(find, 0, guint(want))); want /= 2) {
  }
  WavPcm wav;
  if (data && ReadHeader(data, want, &wav) == Header::kFound)
    gst_type_find_suggest_empty_simple(find, GST_TYPE_FIND_MAXIMUM, kWavPcmType);
}

bool RegisterWavPcmParser() {
  return RegisterProcessPlugin(kWavPcmParserName, "tolvenikwavpcm", "RIFX and 64-bit integer WAV files", InitPlugin);
}
