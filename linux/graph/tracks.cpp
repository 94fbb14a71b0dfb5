#include "linux/graph/tracks.h"

#include <algorithm>
#include <cstring>

#include <gst/gst.h>
#include <gst/tag/tag.h>

#include "linux/graph/answers.h"

namespace {

struct Tracks {
  int count = 0;
  int current = 0;  // 0 when playbin has chosen none yet
};

// `kind` is "audio" or "text", as playbin's properties name them.
Tracks TracksOf(GstElement* playbin, const std::string& kind) {
  Tracks tracks;
  g_object_get(playbin, ("n-" + kind).c_str(), &tracks.count, ("current-" + kind).c_str(), &tracks.current, nullptr);
  tracks.current = std::max(tracks.current, 0);
  return tracks;
}

std::string NameOf(GstElement* playbin, const std::string& kind, int index) {
  GstTagList* tags = nullptr;
  g_signal_emit_by_name(playbin, ("get-" + kind + "-tags").c_str(), index, &tags);
  if (!tags) return "";
  g_autofree gchar* language = nullptr;
  g_autofree gchar* title = nullptr;
  gst_tag_list_get_string(tags, GST_TAG_LANGUAGE_CODE, &language);
  gst_tag_list_get_string(tags, GST_TAG_TITLE, &title);
  gst_tag_list_unref(tags);
  return TrackName(language ? language : "", title ? title : "");
}

gint IsSubtitleOverlay(gconstpointer item, gconstpointer) {
  auto* element = GST_ELEMENT(g_value_get_object(static_cast<const GValue*>(item)));
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory && strcmp(GST_OBJECT_NAME(factory), "subtitleoverlay") == 0 ? 0 : 1;
}

// Where playbin draws the subtitles, once it has a subtitle stream; null
// before. Hidden subtitles are silenced there rather than taken out of
// playbin's pictures (its text flag): taking them out rebuilds the video's
// way while pictures flow, which is seen to push pictures before their
// segment, and GStreamer then warns on stderr.
GstElement* OverlayOf(GstElement* playbin) {
  g_autoptr(GstIterator) all = gst_bin_iterate_recurse(GST_BIN(playbin));
  GValue found = G_VALUE_INIT;
  GstElement* overlay = nullptr;
  if (gst_iterator_find_custom(all, IsSubtitleOverlay, &found, nullptr)) {
    overlay = GST_ELEMENT(g_value_dup_object(&found));
    g_value_unset(&found);
  }
  return overlay;
}

// `overlay` as OverlayOf found it, or null.
bool SubtitlesShown(GstElement* overlay) {
  gboolean silent = FALSE;
  if (overlay) g_object_get(overlay, "silent", &silent, nullptr);
  return !silent;
}

void ShowSubtitles(GstElement* overlay, bool shown) {
  if (overlay) g_object_set(overlay, "silent", !shown, nullptr);
}

std::string SubtitleWords(GstElement* playbin, const Tracks& tracks) {
  return TrackWords("Subtitles", tracks.current, tracks.count, NameOf(playbin, "text", tracks.current));
}

}  // namespace

std::string NextSoundTrack(GstElement* playbin) {
  Tracks tracks = TracksOf(playbin, "audio");
  if (tracks.count < 1) return WordsFor(Answer::kNoOtherSound);
  tracks.current = (tracks.current + 1) % tracks.count;
  g_object_set(playbin, "current-audio", tracks.current, nullptr);
  return TrackWords("Audio", tracks.current, tracks.count, NameOf(playbin, "audio", tracks.current));
}

std::string NextSubtitleTrack(GstElement* playbin) {
  Tracks tracks = TracksOf(playbin, "text");
  if (tracks.count < 1) return WordsFor(Answer::kNoSubtitles);
  g_autoptr(GstElement) overlay = OverlayOf(playbin);
  if (!SubtitlesShown(overlay)) {
    tracks.current = 0;
  } else if (tracks.current + 1 >= tracks.count) {
    ShowSubtitles(overlay, false);
    return WordsFor(Answer::kSubtitlesOff);
  } else {
    ++tracks.current;
  }
  g_object_set(playbin, "current-text", tracks.current, nullptr);
  ShowSubtitles(overlay, true);
  return SubtitleWords(playbin, tracks);
}

std::string ToggleSubtitles(GstElement* playbin) {
  Tracks tracks = TracksOf(playbin, "text");
  if (tracks.count < 1) return WordsFor(Answer::kNoSubtitles);
  g_autoptr(GstElement) overlay = OverlayOf(playbin);
  bool shown = !SubtitlesShown(overlay);
  ShowSubtitles(overlay, shown);
  return shown ? SubtitleWords(playbin, tracks) : WordsFor(Answer::kSubtitlesHidden);
}
