#include "linux/graph/tracks.h"

#include <algorithm>

#include <gst/gst.h>
#include <gst/tag/tag.h>

#include "linux/graph/answers.h"

namespace {

// playbin's flag for drawing subtitles, from its GstPlayFlags: without it
// playbin takes the subtitle stream out of the pictures' way, and back
// with it, while playing.
constexpr guint kPlayText = 0x4;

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

bool SubtitlesShown(GstElement* playbin) {
  guint flags = 0;
  g_object_get(playbin, "flags", &flags, nullptr);
  return flags & kPlayText;
}

void ShowSubtitles(GstElement* playbin, bool shown) {
  guint flags = 0;
  g_object_get(playbin, "flags", &flags, nullptr);
  g_object_set(playbin, "flags", shown ? flags | kPlayText : flags & ~kPlayText, nullptr);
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
  if (!SubtitlesShown(playbin)) {
    tracks.current = 0;
  } else if (tracks.current + 1 >= tracks.count) {
    ShowSubtitles(playbin, false);
    return WordsFor(Answer::kSubtitlesOff);
  } else {
    ++tracks.current;
  }
  g_object_set(playbin, "current-text", tracks.current, nullptr);
  ShowSubtitles(playbin, true);
  return SubtitleWords(playbin, tracks);
}

std::string ToggleSubtitles(GstElement* playbin) {
  Tracks tracks = TracksOf(playbin, "text");
  if (tracks.count < 1) return WordsFor(Answer::kNoSubtitles);
  bool shown = !SubtitlesShown(playbin);
  ShowSubtitles(playbin, shown);
  return shown ? SubtitleWords(playbin, tracks) : WordsFor(Answer::kSubtitlesHidden);
}
