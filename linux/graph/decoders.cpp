#include "linux/graph/decoders.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include <gst/audio/audio.h>
#include <gst/gst.h>

#include "linux/graph/failure.h"
#include "linux/graph/headerless_sound_parser.h"
#include "linux/graph/wav_pcm_parser.h"

// Each kind of file, what GStreamer 1.22 does with it alone, and what is
// done here, is a row of the tables at the end of this file. libav's
// demuxers for AVI, Matroska, MP4, ASF and MP3 are not built into
// gst-libav, so where those fail the fault is mended in place.
//
// Windows Media (ASF) needs no mending: asfdemux, from gstreamer1.0-plugins-
// ugly, plays WMV2 and WMA2, and build.sh installs it.
namespace {

// ---- AIFF-C ----

// The compressions aiffparse reads (its "AIFC" branch); for any other,
// libav's demuxer is the one that plays the file.
bool AiffParseReads(const char* compression) {
  for (const char* read : {"NONE", "sowt", "fl32", "FL32", "fl64"})
    if (memcmp(compression, read, 4) == 0) return true;
  return false;
}

// COMM follows FVER in the files seen; a few chunks more are looked through
// before giving up, so that typefinding stays cheap on every other file.
constexpr int kAiffChunksToLook = 8;

// Sizes from the AIFF-C layout: chunk header, and COMM's fields up to and
// with the compression type.
constexpr guint kChunkHeader = 8;
constexpr guint kCommThroughCompression = 22;
constexpr guint kCommCompressionAt = 18;

void FindCompressedAifc(GstTypeFind* find, gpointer) {
  const guint8* form = gst_type_find_peek(find, 0, 12);
  if (!form || memcmp(form, "FORM", 4) != 0 || memcmp(form + 8, "AIFC", 4) != 0) return;
  guint64 at = 12;
  for (int i = 0; i < kAiffChunksToLook; ++i) {
    const guint8* chunk = gst_type_find_peek(find, at, kChunkHeader);
    if (!chunk) return;
    guint32 size = GST_READ_UINT32_BE(chunk + 4);
    if (memcmp(chunk, "COMM", 4) == 0) {
      const guint8* comm = gst_type_find_peek(find, at + kChunkHeader, kCommThroughCompression);
      if (!comm || size < kCommThroughCompression) return;
      char compression[5] = {};
      memcpy(compression, comm + kCommCompressionAt, 4);
      for (int k = 0; k < 4; ++k)
        if (compression[k] < ' ' || compression[k] > '~') return;
      if (AiffParseReads(compression)) return;
      gst_type_find_suggest_simple(find, GST_TYPE_FIND_MAXIMUM, "audio/x-aiff", "compression", G_TYPE_STRING,
                                   compression, nullptr);
      return;
    }
    at += kChunkHeader + size + (size & 1);
  }
}

// decodebin tries the factories in this order; libav's AIFF demuxer goes
// first for the files FindCompressedAifc marked.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GValueArray* OnAutoplugSort(GstElement*, GstPad*, GstCaps* caps, GValueArray* factories, gpointer) {
  const GstStructure* type = gst_caps_get_structure(caps, 0);
  if (!type || !gst_structure_has_name(type, "audio/x-aiff") || !gst_structure_has_field(type, "compression"))
    return nullptr;
  GValueArray* sorted = g_value_array_new(factories->n_values);
  for (bool first : {true, false})
    for (guint i = 0; i < factories->n_values; ++i) {
      GValue* value = g_value_array_get_nth(factories, i);
      auto* factory = static_cast<GstPluginFeature*>(g_value_get_object(value));
      if ((strcmp(gst_plugin_feature_get_name(factory), "avdemux_aiff") == 0) == first)
        g_value_array_append(sorted, value);
    }
  return sorted;
}
G_GNUC_END_IGNORE_DEPRECATIONS

// ---- one MPEG audio frame ----

struct MpegAudioFrame {
  int layer = 0;
  int rate = 0;
  int channels = 0;
  guint64 size = 0;
};

// kbit/s by bitrate index 1..14, for MPEG-1 layers I, II, III, then
// MPEG-2 and 2.5 layer I, then their layers II and III.
constexpr int kBitrates[5][14] = {
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
constexpr int kMpeg1Rates[3] = {44100, 48000, 32000};

// False when the four bytes are not a frame header GStreamer can decode
// (free-format frames, whose size the header does not give, included).
bool ReadMpegAudioHeader(const guint8* h, MpegAudioFrame* frame) {
  if (h[0] != 0xff || (h[1] & 0xe0) != 0xe0) return false;
  int version = (h[1] >> 3) & 3;      // 0: MPEG-2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
  int layer = 4 - ((h[1] >> 1) & 3);  // 4: reserved
  int bitrate_index = h[2] >> 4;
  int rate_index = (h[2] >> 2) & 3;
  int padding = (h[2] >> 1) & 1;
  if (version == 1 || layer == 4 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return false;
  int row = version == 3 ? layer - 1 : (layer == 1 ? 3 : 4);
  guint64 bitrate = kBitrates[row][bitrate_index - 1] * 1000;
  frame->rate = kMpeg1Rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  frame->layer = layer;
  frame->channels = (h[3] >> 6) == 3 ? 1 : 2;
  if (layer == 1)
    frame->size = (12 * bitrate / frame->rate + padding) * 4;
  else if (layer == 3 && version != 3)
    frame->size = 72 * bitrate / frame->rate + padding;
  else
    frame->size = 144 * bitrate / frame->rate + padding;
  return true;
}

// Only a stream whose length is known and is that of its one frame: with
// more data the MPEG audio type finder decides, as it should.
void FindLoneMpegAudioFrame(GstTypeFind* find, gpointer) {
  guint64 length = gst_type_find_get_length(find);
  const guint8* header = length >= 4 ? gst_type_find_peek(find, 0, 4) : nullptr;
  MpegAudioFrame frame;
  if (!header || !ReadMpegAudioHeader(header, &frame) || frame.size != length) return;
  gst_type_find_suggest_simple(find, GST_TYPE_FIND_LIKELY, "audio/mpeg", "mpegversion", G_TYPE_INT, 1, "layer",
                               G_TYPE_INT, frame.layer, "rate", G_TYPE_INT, frame.rate, "channels", G_TYPE_INT,
                               frame.channels, "parsed", G_TYPE_BOOLEAN, FALSE, nullptr);
}

// ---- WAV ----

// wavparse's times for ADPCM come from its wrong byte rate: its buffers
// are stamped too early and its segment ends too soon. The decoder counts
// the samples it makes, so the first buffer's time is all it needs, and the
// segment is left to end with the data.
GstPadProbeReturn RetimeWavAdpcm(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
  bool adpcm = caps && gst_structure_has_name(gst_caps_get_structure(caps, 0), "audio/x-adpcm");
  if (!adpcm) return GST_PAD_PROBE_OK;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (GST_BUFFER_PTS(buffer) == 0) return GST_PAD_PROBE_OK;
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  // a stop the user seeks to stays
  if (segment->format != GST_FORMAT_TIME || segment->start != 0 || segment->stop == GST_CLOCK_TIME_NONE)
    return GST_PAD_PROBE_OK;
  GstSegment open = *segment;
  open.stop = GST_CLOCK_TIME_NONE;
  open.duration = GST_CLOCK_TIME_NONE;
  GstEvent* replaced = gst_event_new_segment(&open);
  gst_event_set_seqnum(replaced, gst_event_get_seqnum(event));
  gst_event_unref(event);
  GST_PAD_PROBE_INFO_DATA(info) = replaced;
  return GST_PAD_PROBE_OK;
}

void RetimeWavAdpcm(GstElement* wavparse) {
  g_autoptr(GstPad) pad = gst_element_get_static_pad(wavparse, "src");
  if (!pad) return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_BUFFER),
                    RetimeWavAdpcm, nullptr, nullptr);
}

// Little-endian fields at any alignment: GStreamer's macros read a field
// in one load, which a misaligned one does not allow.
guint64 ReadLe(const guint8* at, int bytes) {
  guint64 value = 0;
  for (int i = bytes; i-- > 0;) value = value << 8 | at[i];
  return value;
}

void WriteLe(guint8* at, guint64 value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = guint8(value >> (8 * i));
}

// wavparse looks for more chunks after the data, from the byte right after
// it, until the end of the file; after data of an odd size that byte is
// RIFF's pad byte, alone at the end, and the short read of a chunk header
// there ends the stream before any sound is sent. The pad byte is no part
// of the file's content, so wavparse is told the file ends before it.
constexpr int kWavChunksToLook = 8;  // fmt, fact, LIST ... before data

// The end of an odd-sized data chunk whose pad byte is the file's last, or
// 0. Read through the pad of wavparse, which pulls while it asks.
guint64 EndBeforePadByte(GstPad* pad, guint64 file_size) {
  guint64 at = 12;
  for (int i = 0; i < kWavChunksToLook && at + kChunkHeader <= file_size; ++i) {
    GstBuffer* header = nullptr;
    if (gst_pad_pull_range(pad, at, kChunkHeader, &header) != GST_FLOW_OK) return 0;
    guint8 bytes[kChunkHeader];
    gsize got = gst_buffer_extract(header, 0, bytes, kChunkHeader);
    gst_buffer_unref(header);
    if (got != kChunkHeader) return 0;
    guint64 size = ReadLe(bytes + 4, 4);
    if (memcmp(bytes, "data", 4) == 0) {
      guint64 end = at + kChunkHeader + size;
      return (size & 1) && end + 1 == file_size ? end : 0;
    }
    at += kChunkHeader + size + (size & 1);
  }
  return 0;
}

GstPadProbeReturn LeaveOutPadByte(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  GstFormat format = GST_FORMAT_UNDEFINED;
  gint64 size = -1;
  if (GST_QUERY_TYPE(query) != GST_QUERY_DURATION) return GST_PAD_PROBE_OK;
  gst_query_parse_duration(query, &format, &size);
  if (format != GST_FORMAT_BYTES || size <= 0 || GST_PAD_MODE(pad) != GST_PAD_MODE_PULL) return GST_PAD_PROBE_OK;
  guint64 end = EndBeforePadByte(pad, guint64(size));
  if (end) gst_query_set_duration(query, GST_FORMAT_BYTES, gint64(end));
  return GST_PAD_PROBE_OK;
}

void PadOddDataChunk(GstElement* wavparse) {
  g_autoptr(GstPad) pad = gst_element_get_static_pad(wavparse, "sink");
  if (!pad) return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_UPSTREAM | GST_PAD_PROBE_TYPE_PULL),
                    LeaveOutPadByte, nullptr, nullptr);
}

// Where a PCM WAV's header says both, wavparse believes its block size and
// byte rate over its sample size and channels: a 24-bit stereo file that
// gives blocks of 8 bytes is refused ("The data in the file cannot be
// played."), and one with a wrong byte rate plays at that rate, for
// minutes. The samples' size and channels are what the data holds, so the
// two are worked out from them, as a peer does, where they disagree.
constexpr guint kPcmFormat = 16;  // WAVE_FORMAT_PCM's fields in "fmt "
constexpr guint16 kWavePcm = 1;

void MendPcmFormat(guint8* fmt) {
  guint16 channels = guint16(ReadLe(fmt + 2, 2));
  guint32 rate = guint32(ReadLe(fmt + 4, 4));
  guint16 bits = guint16(ReadLe(fmt + 14, 2));
  if (ReadLe(fmt, 2) != kWavePcm || channels == 0 || rate == 0 || bits == 0 || bits % 8 != 0 || bits > 32) return;
  guint16 block = channels * (bits / 8);
  WriteLe(fmt + 8, rate * block, 4);
  WriteLe(fmt + 12, block, 2);
}

// Where the fields of the "fmt " chunk start, once its header was read.
struct WavFormatAt {
  guint64 at = 0;
};

GstPadProbeReturn MendPcmFormat(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* format = static_cast<WavFormatAt*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  gsize size = gst_buffer_get_size(buffer);
  guint8 head[kChunkHeader];
  guint skip = 0;  // to the fields, in this buffer
  if (size >= kChunkHeader && gst_buffer_extract(buffer, 0, head, kChunkHeader) == kChunkHeader &&
      memcmp(head, "fmt ", 4) == 0) {
    format->at = info->offset + kChunkHeader;
    skip = kChunkHeader;
  } else if (!format->at || info->offset != format->at) {
    return GST_PAD_PROBE_OK;
  }
  if (size < skip + kPcmFormat) return GST_PAD_PROBE_OK;
  guint8 fields[kPcmFormat];
  gst_buffer_extract(buffer, skip, fields, kPcmFormat);
  guint8 mended[kPcmFormat];
  memcpy(mended, fields, kPcmFormat);
  MendPcmFormat(mended);
  if (memcmp(mended, fields, kPcmFormat) == 0) return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  gst_buffer_fill(buffer, skip, mended, kPcmFormat);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

void MendPcmFormats(GstElement* wavparse) {
  g_autoptr(GstPad) pad = gst_element_get_static_pad(wavparse, "sink");
  if (!pad) return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_PULL | GST_PAD_PROBE_TYPE_BUFFER),
                    MendPcmFormat, new WavFormatAt, [](gpointer held) { delete static_cast<WavFormatAt*>(held); });
}

// A WAV with a header and no data chunk, or an empty one, ends at once and
// plays nothing: wavparse sends the end of the stream before any sound,
// which prerolls the sinks as a file that plays. That end becomes an error
// that says why.
struct SoundSent {
  bool any = false;
};

GstPadProbeReturn TellNoSound(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* sent = static_cast<SoundSent*>(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    sent->any = true;
    return GST_PAD_PROBE_REMOVE;
  }
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS || sent->any) return GST_PAD_PROBE_OK;
  g_autoptr(GstObject) wavparse = gst_pad_get_parent(pad);
  GST_ELEMENT_ERROR(wavparse, STREAM, DEMUX, (nullptr), ("%s", kNoSoundDetail));
  return GST_PAD_PROBE_DROP;
}

void TellNoSound(GstElement* wavparse) {
  g_autoptr(GstPad) pad = gst_element_get_static_pad(wavparse, "src");
  if (!pad) return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_BUFFER),
                    TellNoSound, new SoundSent, [](gpointer held) { delete static_cast<SoundSent*>(held); });
}

// A WAV of more than two channels without a channel mask (a plain
// WAVE_FORMAT_PCM header has none) gets caps without positions, which
// audioconvert and the sound servers refuse. The format's channel order
// then is its mask's bit order, front left, front right, centre and so on,
// which is what such a mask says.
constexpr int kMostMaskedChannels = 18;  // the positions a WAV mask has

GstPadProbeReturn PositionWavChannels(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  const GstStructure* type = gst_caps_get_structure(caps, 0);
  gint channels = 0;
  if (!type || !gst_structure_has_name(type, "audio/x-raw") || !gst_structure_get_int(type, "channels", &channels) ||
      channels <= 2 || channels > kMostMaskedChannels || gst_structure_has_field(type, "channel-mask"))
    return GST_PAD_PROBE_OK;
  GstCaps* positioned = gst_caps_copy(caps);
  gst_caps_set_simple(positioned, "channel-mask", GST_TYPE_BITMASK, (guint64(1) << channels) - 1, nullptr);
  GstEvent* replaced = gst_event_new_caps(positioned);
  gst_caps_unref(positioned);
  gst_event_set_seqnum(replaced, gst_event_get_seqnum(event));
  gst_event_unref(event);
  GST_PAD_PROBE_INFO_DATA(info) = replaced;
  return GST_PAD_PROBE_OK;
}

void PositionWavChannels(GstElement* wavparse) {
  g_autoptr(GstPad) pad = gst_element_get_static_pad(wavparse, "src");
  if (!pad) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, PositionWavChannels, nullptr, nullptr);
}

// ---- QDM2 ----

// What one QDM2 packet holds, from the QDCA atom of the codec data: libav's
// decoder takes `bytes` a call and makes `samples` of each channel.
struct Qdm2Packet {
  guint64 samples = 0;
  gsize bytes = 0;
  gint rate = 0;
};

// After the QDCA tag: a version, channels, rate, bitrate, samples a packet
// ("block size"), frame size and bytes a packet, each 32 bits.
constexpr gsize kQdcaRateAt = 12;
constexpr gsize kQdcaSamplesAt = 20;
constexpr gsize kQdcaBytesAt = 28;

bool ReadQdm2Packet(GstCaps* caps, Qdm2Packet* packet) {
  const GValue* value = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
  GstBuffer* data = value && G_VALUE_HOLDS(value, GST_TYPE_BUFFER) ? gst_value_get_buffer(value) : nullptr;
  GstMapInfo map;
  if (!data || !gst_buffer_map(data, &map, GST_MAP_READ)) return false;
  bool found = false;
  for (gsize at = 0; !found && at + kQdcaBytesAt + 4 <= map.size; ++at) {
    if (memcmp(map.data + at, "QDCA", 4) != 0) continue;
    packet->rate = GST_READ_UINT32_BE(map.data + at + kQdcaRateAt);
    packet->samples = GST_READ_UINT32_BE(map.data + at + kQdcaSamplesAt);
    packet->bytes = GST_READ_UINT32_BE(map.data + at + kQdcaBytesAt);
    found = packet->rate > 0 && packet->samples > 0 && packet->bytes > 0;
  }
  gst_buffer_unmap(data, &map);
  return found;
}

// qtdemux works out the bytes of a chunk of old QuickTime sound from the
// bytes a packet holds for one channel; QDM2 files that give the bytes of
// the whole packet there get stereo chunks twice as long as they are. The
// decoder is then fed the next chunk's sound and the video between, until
// it fails part way, and playback ends there without a word. A chunk's
// time is right, so it is cut to the whole packets that time holds.
GstPadProbeReturn CutQdm2Chunk(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* packet = static_cast<Qdm2Packet*>(data);
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      *packet = {};
      ReadQdm2Packet(caps, packet);
    }
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (packet->bytes == 0 || !GST_BUFFER_DURATION_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  guint64 samples = gst_util_uint64_scale_round(GST_BUFFER_DURATION(buffer), packet->rate, GST_SECOND);
  gsize bytes = samples / packet->samples * packet->bytes;
  if (bytes == 0 || gst_buffer_get_size(buffer) <= bytes) return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  gst_buffer_resize(buffer, 0, bytes);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

void CutQdm2Chunks(GstElement* decoder) {
  g_autoptr(GstPad) pad = gst_element_get_static_pad(decoder, "sink");
  if (!pad) return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_BUFFER),
                    CutQdm2Chunk, new Qdm2Packet, [](gpointer packet) { delete static_cast<Qdm2Packet*>(packet); });
}

// The same reckoning has qtdemux read the last chunk of such a file past
// the file's end when nothing follows it but a little, and a short read
// ends every stream there. Only the chunk's first part is sound, which
// CutQdm2Chunk keeps, so the rest of the read may as well be zeros.
constexpr guint kMostQdm2Overrun = 1 << 20;  // far above a chunk of sound

GstPadProbeReturn PadShortRead(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  gsize got = buffer ? gst_buffer_get_size(buffer) : 0;
  if (!buffer || got == 0 || got >= info->size || info->size - got > kMostQdm2Overrun) return GST_PAD_PROBE_OK;
  GstBuffer* whole = gst_buffer_new_allocate(nullptr, info->size, nullptr);
  GstMapInfo map;
  if (!gst_buffer_map(whole, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(whole);
    return GST_PAD_PROBE_OK;
  }
  gst_buffer_extract(buffer, 0, map.data, got);
  memset(map.data + got, 0, info->size - got);
  gst_buffer_unmap(whole, &map);
  gst_buffer_copy_into(whole, buffer, GST_BUFFER_COPY_METADATA, 0, -1);
  gst_buffer_unref(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = whole;
  return GST_PAD_PROBE_OK;
}

void OnQuickTimePad(GstElement* demuxer, GstPad* pad, gpointer) {
  g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
  bool qdm2 = caps && gst_structure_has_name(gst_caps_get_structure(caps, 0), "audio/x-qdm2");
  g_autoptr(GstPad) source = qdm2 ? gst_element_get_static_pad(demuxer, "sink") : nullptr;
  if (!source) return;
  gst_pad_add_probe(source, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_PULL | GST_PAD_PROBE_TYPE_BUFFER),
                    PadShortRead, nullptr, nullptr);
}

// ---- a QuickTime track whose codec changes ----

// A video track may describe its samples more than once, and old QuickTime
// editors left some samples (a poster frame) in another codec than the rest.
// qtdemux then changes the pad's caps to a type the decoder plugged for the
// first cannot take, and the stream stops where the change is read, with
// no message. The samples of another type are left out, as a peer leaves
// out what its decoder cannot read: the picture stays on the last frame.
struct TrackCodec {
  GQuark first = 0;  // the type the decoder was plugged for
  bool other = false;
};

GstPadProbeReturn KeepFirstCodec(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* codec = static_cast<TrackCodec*>(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) return codec->other ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  const GstStructure* type = gst_caps_get_structure(caps, 0);
  GQuark name = type ? gst_structure_get_name_id(type) : 0;
  if (!codec->first) codec->first = name;
  codec->other = name != codec->first;
  return codec->other ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void OnQuickTimeVideoPad(GstElement*, GstPad* pad, gpointer) {
  g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
  const GstStructure* type = caps ? gst_caps_get_structure(caps, 0) : nullptr;
  if (!type || !g_str_has_prefix(gst_structure_get_name(type), "video/")) return;
  auto* codec = new TrackCodec;
  codec->first = gst_structure_get_name_id(type);
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_BUFFER),
                    KeepFirstCodec, codec, [](gpointer held) { delete static_cast<TrackCodec*>(held); });
}

void KeepFirstVideoCodecs(GstElement* qtdemux) {
  g_signal_connect(qtdemux, "pad-added", G_CALLBACK(OnQuickTimeVideoPad), nullptr);
}

// ---- ASF ----

// The header object's own size, and then the number of objects it holds;
// its GUID, as its bytes lie in the file.
constexpr guint kAsfHeaderStart = 30;
constexpr guint kAsfCountAt = 24;
constexpr guint kAsfObjectHeader = 24;
constexpr guint8 kAsfHeaderGuid[16] = {0x30, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11,
                                       0xa6, 0xd9, 0x00, 0xaa, 0x00, 0x62, 0xce, 0x6c};

// Some writers count the data object, which follows the header, among the
// header's objects. asfdemux then looks for one more object inside the
// header, finds none, and fails: "The data in the file cannot be played."
// The objects are counted again within the header's size when it is read.
GstPadProbeReturn CountAsfHeaderObjects(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  guint64 offset = info->type & GST_PAD_PROBE_TYPE_PULL ? info->offset : GST_BUFFER_OFFSET(buffer);
  if (!buffer || offset != 0) return GST_PAD_PROBE_OK;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  guint32 counted = 0, said = 0;
  if (map.size >= kAsfHeaderStart && memcmp(map.data, kAsfHeaderGuid, sizeof kAsfHeaderGuid) == 0) {
    guint64 size = ReadLe(map.data + 16, 8);
    said = guint32(ReadLe(map.data + kAsfCountAt, 4));
    if (size <= map.size) {
      for (guint64 at = kAsfHeaderStart; counted < said && at + kAsfObjectHeader <= size; ++counted) {
        guint64 object = ReadLe(map.data + at + 16, 8);
        if (object < kAsfObjectHeader || object > size - at) break;
        at += object;
      }
    } else {
      counted = said;
    }
  }
  gst_buffer_unmap(buffer, &map);
  if (counted >= said) return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  guint8 count[4];
  WriteLe(count, counted, 4);
  gst_buffer_fill(buffer, kAsfCountAt, count, sizeof count);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

void CountAsfHeaderObjects(GstElement* asfdemux) {
  g_autoptr(GstPad) pad = gst_element_get_static_pad(asfdemux, "sink");
  if (!pad) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, CountAsfHeaderObjects, nullptr, nullptr);
}

// ---- video that a demuxer has no caps for ----

// The caps a pad already holds, replaced before decodebin looks at them:
// the demuxer has stored them, and playbin's decodebin reads them when the
// pad is added, which is after this handler runs.
void ReplaceCaps(GstPad* pad, GstCaps* caps) {
  gst_pad_push_event(pad, gst_event_new_caps(caps));
  gst_caps_unref(caps);
}

gboolean DropCaps(GstPad*, GstEvent** event, gpointer) {
  if (GST_EVENT_TYPE(*event) == GST_EVENT_CAPS) {
    gst_event_unref(*event);
    *event = nullptr;
  }
  return TRUE;
}

// Sticky events' types are numbered in the order a pad must carry them.
gboolean TakeEventsAfterCaps(GstPad*, GstEvent** event, gpointer taken) {
  if (GST_EVENT_TYPE(*event) > GST_EVENT_CAPS) {
    static_cast<std::vector<GstEvent*>*>(taken)->push_back(*event);
    *event = nullptr;
  }
  return TRUE;
}

// Caps for a pad that holds a segment already, and maybe tags: those come
// off and go back after the caps, in the order a pad requires.
void SetLateCaps(GstPad* pad, GstCaps* caps) {
  std::vector<GstEvent*> later;
  gst_pad_sticky_events_foreach(pad, TakeEventsAfterCaps, &later);
  ReplaceCaps(pad, caps);
  for (GstEvent* event : later) gst_pad_push_event(pad, event);
}

// A Cinepak frame's header: flags, a 24-bit length, width, height, the
// number of strips, then the first strip's id.
constexpr gsize kCinepakHeader = 12;
constexpr int kCinepakMostStrips = 32;

bool ReadCinepakSize(const guint8* data, gsize size, int* width, int* height) {
  if (size < kCinepakHeader || (data[0] & 0xfe) != 0) return false;
  guint32 length = GST_READ_UINT24_BE(data + 1);
  int strips = GST_READ_UINT16_BE(data + 8);
  *width = GST_READ_UINT16_BE(data + 4);
  *height = GST_READ_UINT16_BE(data + 6);
  return length >= kCinepakHeader && length <= size && *width > 0 && *height > 0 && strips >= 1 &&
         strips <= kCinepakMostStrips && (data[10] == 0x10 || data[10] == 0x11);
}

// The first buffer of a V_QUICKTIME pad tells its codec; the pad's caps
// were held back until now, so decodebin waits for them. Anything but
// Cinepak gets back the demuxer's own caps, and is lost as before.
GstPadProbeReturn NameQuickTimeVideo(GstPad* pad, GstPadProbeInfo* info, gpointer demuxer_caps) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  int width = 0, height = 0;
  bool cinepak = false;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    cinepak = ReadCinepakSize(map.data, map.size, &width, &height);
    gst_buffer_unmap(buffer, &map);
  }
  SetLateCaps(pad, cinepak ? gst_caps_new_simple("video/x-cinepak", "width", G_TYPE_INT, width, "height", G_TYPE_INT,
                                                 height, nullptr)
                           : gst_caps_ref(static_cast<GstCaps*>(demuxer_caps)));
  return GST_PAD_PROBE_REMOVE;
}

void OnDemuxerPad(GstElement*, GstPad* pad, gpointer) {
  g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
  if (!caps) return;
  const GstStructure* type = gst_caps_get_structure(caps, 0);
  gint fourcc = 0;  // an int in avidemux's caps
  if (gst_structure_has_name(type, "video/x-avi-unknown") && gst_structure_get_int(type, "fourcc", &fourcc) &&
      guint32(fourcc) == GST_MAKE_FOURCC('V', 'P', '9', '0')) {
    ReplaceCaps(pad, gst_caps_new_empty_simple("video/x-vp9"));
  } else if (gst_structure_has_name(type, "video/x-unknown") &&
             g_strcmp0(gst_structure_get_string(type, "codec-id"), "V_QUICKTIME") == 0) {
    gst_pad_sticky_events_foreach(pad, DropCaps, nullptr);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, NameQuickTimeVideo, gst_caps_ref(caps),
                      reinterpret_cast<GDestroyNotify>(gst_caps_unref));
  }
}

void SortAiffDemuxers(GstElement* decodebin) {
  g_signal_connect(decodebin, "autoplug-sort", G_CALLBACK(OnAutoplugSort), nullptr);
}

void PadShortReads(GstElement* qtdemux) { g_signal_connect(qtdemux, "pad-added", G_CALLBACK(OnQuickTimePad), nullptr); }

void NameUnknownVideo(GstElement* demuxer) {
  g_signal_connect(demuxer, "pad-added", G_CALLBACK(OnDemuxerPad), nullptr);
}

// What is done to an element as playbin makes it.
using Fix = void (*)(GstElement*);
constexpr int kMostFixes = 2;

// clang-format off
// The elements mended, each for the kind of file GStreamer alone fails on.
const struct {
  const char* element;
  Fix fixes[kMostFixes];  // in order; the rest null
  const char* kind;
  const char* alone;      // what GStreamer does with the kind alone
  const char* here;       // what the fixes do
} kMended[] = {
    {"uridecodebin", {SortAiffDemuxers},
     "AIFF-C with A-law, µ-law, IMA 4:1 or other compressed sound",
     "aiffparse takes every AIFF but reads only PCM and float: \"Could not demultiplex stream.\"",
     "for the files the AIFF-C type finder marked, libav's AIFF demuxer is tried first; it fails on 24-bit "
     "and float PCM, which aiffparse reads"},
    {"wavparse", {RetimeWavAdpcm},
     "WAV with MS or IMA ADPCM",
     "wavparse works its byte rate out with a wrong samples-per-block formula (twice the real rate for "
     "mono), stamps buffers by it and ends its segment there: all is decoded, half is heard",
     "only the first buffer keeps its time, which the decoder counts on from, and the segment is left "
     "without an end: the end of the data ends the stream"},
    {"wavparse", {PadOddDataChunk},
     "WAV whose data chunk has an odd size, and RIFF's pad byte after it",
     "wavparse reads the next chunk's header from the pad byte, gets one byte of eight and ends the stream "
     "before any sound: nothing is heard, and the run ends at once without a word",
     "wavparse is told the file ends before the pad byte, when the odd data chunk is the last"},
    {"wavparse", {MendPcmFormats},
     "PCM WAV whose block size or byte rate disagrees with its samples' size and channels",
     "wavparse believes the block size and the byte rate: a refusal (\"The data in the file cannot be "
     "played.\"), or the sound played at the wrong rate for minutes",
     "both are worked out again from the samples' size, channels and rate, as they are read"},
    {"wavparse", {TellNoSound},
     "WAV with a header and no sound (no data chunk, or an empty one)",
     "the stream ends before any sound and the run ends at once, as if it had played",
     "that end is an error of the layer's own, which the player words as a file that holds no sound"},
    {"wavparse", {PositionWavChannels},
     "WAV of three channels or more with no channel mask",
     "wavparse gives no positions; audioconvert and the sound servers refuse the caps: \"The data in the file "
     "cannot be played.\"",
     "the channels are given the positions of WAV's own order (front left, front right, centre ...)"},
    {"avdec_qdm2", {CutQdm2Chunks},
     "old QuickTime QDM2 stereo sound whose bytes per packet are the whole packet's",
     "qtdemux reads each chunk twice as long as it is; the decoder, fed video too, fails part way and "
     "playback ends there with no message",
     "each chunk is cut to the packets its time holds, before the decoder"},
    {"qtdemux", {PadShortReads},
     "the same QDM2 files, when little follows the last chunk",
     "the last read, past the file's end, is short and ends every stream",
     "that read is filled out with zeros"},
    {"qtdemux", {KeepFirstVideoCodecs},
     "QuickTime whose video track changes codec part way (RPZA, then a PNG poster frame)",
     "qtdemux changes the caps to a type the decoder refuses; the stream stops there, with no message",
     "the samples of another type than the first are left out: the last picture stays"},
    {"asfdemux", {CountAsfHeaderObjects},
     "ASF whose header counts the data object among its own",
     "asfdemux looks for an object past the header's end: \"The data in the file cannot be played.\"",
     "the header's objects are counted again within its size"},
    {"avidemux", {NameUnknownVideo},
     "VP9 in AVI (fourcc VP90)",
     "avidemux has no caps for VP90: the picture is lost without a word",
     "the pad's caps become video/x-vp9"},
    {"matroskademux", {NameUnknownVideo},
     "Cinepak in Matroska, as V_QUICKTIME",
     "matroskademux has no caps for V_QUICKTIME: the picture is lost",
     "the first frame is looked at, and a Cinepak frame gives video/x-cinepak with the size its header holds"},
};

// The type finders GStreamer lacks. Ranks order the finders, and finders
// for a file's extension are tried first.
const struct {
  const char* name;
  guint rank;
  GstTypeFindFunction find;
  const char* extensions;
  const char* kind;
  const char* alone;
  const char* here;
  const char* caps = nullptr;  // for a finder of the extension alone, without `find`: the type named
} kFinders[] = {
    {"tolvenik-compressed-aifc", GST_RANK_PRIMARY, FindCompressedAifc, "aiff,aif,aifc",
     "AIFF-C with compressed sound",
     "GStreamer's AIFF finder (secondary) names every AIFF alike",
     "runs before it and names the compression in the caps, for uridecodebin's fix"},
    {"tolvenik-lone-mpeg-audio-frame", GST_RANK_MARGINAL, FindLoneMpegAudioFrame, "mp3,mp2,mp1,mpga",
     "one MPEG audio frame alone",
     "the MPEG audio type finder wants two frames in a row: \"Could not determine type of stream.\"",
     "a stream that is one whole frame and nothing else is MPEG audio; the last resort, after every other"},
    {"tolvenik-wav-pcm", GST_RANK_PRIMARY + 1, FindWavPcmForParser, "wav",
     "RIFX (big-endian) WAV, and WAV of 64-bit integer samples",
     "GStreamer's WAV finder knows no RIFX: \"Could not determine type of stream.\"; wavparse has no caps for "
     "64-bit integers: \"Could not determine type of stream.\"",
     "runs before GStreamer's and names these alone for the layer's own WAV reader (wav_pcm_parser.cpp)"},
    {"tolvenik-g722", GST_RANK_MARGINAL, nullptr, "g722",
     "G.722 alone, without a header (Asterisk's .g722)",
     "no finder knows the type, whose bytes have no mark of their own: \"Could not determine type of stream.\"",
     "the extension names it G.722 at 64 kbit/s, 16 kHz mono (Asterisk's), when no finder knows the bytes; "
     "the headerless sound parser then times it for avdec_g722",
     "audio/G722, rate=(int)16000, channels=(int)1"},
};
// clang-format on

}  // namespace

// A finder that cannot be registered leaves its kind failing as before.
void PreferWorkingElements() {
  for (const auto& finder : kFinders) {
    g_autoptr(GstCaps) caps = finder.caps ? gst_caps_from_string(finder.caps) : nullptr;
    gst_type_find_register(nullptr, finder.name, finder.rank, finder.find, finder.extensions, caps, nullptr, nullptr);
  }
  RegisterHeaderlessSoundParser();
  RegisterWavPcmParser();
}

void SetUpWorkingElement(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  const char* name = gst_plugin_feature_get_name(factory);
  for (const auto& row : kMended) {
    if (strcmp(row.element, name) != 0) continue;
    for (Fix fix : row.fixes)
      if (fix) fix(element);
  }
}
