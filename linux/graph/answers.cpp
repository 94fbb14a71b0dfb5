#include "linux/graph/answers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fontconfig/fontconfig.h>
#include <gst/gst.h>
#include <gst/tag/tag.h>

namespace {

// Long enough to read a few words, short enough to be gone before the next
// thing the user wants to see: other players show theirs for 1 to 2 s.
constexpr int64_t kShownFor = 1500 * G_TIME_SPAN_MILLISECOND;
// Words that no picture has carried for this long are given up: a paused
// stream that cannot seek brings none.
constexpr int64_t kPictureWait = 5 * G_TIME_SPAN_SECOND;

// The overlay scales its font with the picture's width (this size at 640
// pixels), and the picture is scaled to the window: the words keep their
// size against the picture at every window size, full screen too.
constexpr const char* kFont = "Sans Bold 14";

constexpr struct {
  Answer answer;
  const char* words;
} kWords[] = {
    {Answer::kPaused, "Paused"},
    {Answer::kPlaying, "Playing"},
    {Answer::kMuted, "Muted"},
    {Answer::kUnmuted, "Unmuted"},
    {Answer::kSubtitlesOff, "Subtitles off"},
    {Answer::kSubtitlesHidden, "Subtitles hidden"},
    {Answer::kNoOtherSound, "No sound track"},
    {Answer::kNoSubtitles, "No subtitles"},
    {Answer::kCannotSeek, "Cannot seek in this stream"},
};

std::string Clock(int64_t us, bool hours) {
  int64_t seconds = us / G_TIME_SPAN_SECOND;
  char text[32];
  if (hours)
    snprintf(text, sizeof text, "%lld:%02lld:%02lld", (long long)(seconds / 3600), (long long)(seconds / 60 % 60),
             (long long)(seconds % 60));
  else
    snprintf(text, sizeof text, "%02lld:%02lld", (long long)(seconds / 60), (long long)(seconds % 60));
  return text;
}

}  // namespace

const char* WordsFor(Answer answer) {
  for (const auto& entry : kWords)
    if (entry.answer == answer) return entry.words;
  return "";
}

std::string PositionWords(int64_t position_us, int64_t length_us) {
  position_us = std::max<int64_t>(position_us, 0);
  bool hours = position_us >= 3600 * G_TIME_SPAN_SECOND || length_us >= 3600 * G_TIME_SPAN_SECOND;
  if (length_us < 0) return Clock(position_us, hours);
  return Clock(position_us, hours) + " / " + Clock(length_us, hours);
}

std::string VolumeWords(double volume) {
  return "Volume " + std::to_string(int(std::lround(std::clamp(volume, 0.0, 1.0) * 100))) + " %";
}

std::string TrackWords(const char* kind, int index, int count, const std::string& name) {
  std::string words = std::string(kind) + " " + std::to_string(index + 1) + "/" + std::to_string(count);
  return name.empty() ? words : words + ": " + name;
}

std::string TrackName(const std::string& language_code, const std::string& title) {
  // "undetermined" says nothing a user could use
  if (!language_code.empty() && language_code != "und") {
    const gchar* name = gst_tag_get_language_name(language_code.c_str());
    if (!name) {
      const gchar* two = gst_tag_get_language_code_iso_639_1(language_code.c_str());
      if (two) name = gst_tag_get_language_name(two);
    }
    if (name) return name;
  }
  return title;
}

GstElement* PictureWords::MakeOverlay() {
  // The overlay's Pango starts fontconfig on a thread of its own, which
  // reads the environment while it parses fonts.conf; a dialog shown
  // meanwhile (a file that cannot be played) sets the environment for GTK,
  // and the two together crash. Started here first, on the graph's thread,
  // fontconfig has nothing left to parse on Pango's.
  FcInit();
  GstElement* overlay = gst_element_factory_make("textoverlay", nullptr);
  if (!overlay) return nullptr;
  gst_util_set_object_arg(G_OBJECT(overlay), "valignment", "top");
  gst_util_set_object_arg(G_OBJECT(overlay), "halignment", "left");
  g_object_set(overlay, "font-desc", kFont, "shaded-background", FALSE, "silent", TRUE, nullptr);
  return overlay;
}

namespace {

GstPadProbeReturn OnPicture(GstPad*, GstPadProbeInfo*, gpointer words) {
  static_cast<PictureWords*>(words)->Passed(g_get_monotonic_time());
  return GST_PAD_PROBE_OK;
}

}  // namespace

void PictureWords::Use(GstElement* overlay) {
  overlay_ = overlay;
  said_ = 0;
  if (!overlay) return;
  g_autoptr(GstPad) out = gst_element_get_static_pad(overlay, "src");
  gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, OnPicture, this, nullptr);
}

// A silent overlay hands each picture on as it came, without looking for
// words to draw.
void PictureWords::Say(const std::string& words, int64_t now) {
  if (!overlay_) return;
  drawn_ = 0;
  waiting_ = true;
  g_object_set(overlay_, "text", words.c_str(), "silent", FALSE, nullptr);
  said_ = std::max<int64_t>(now, 1);
}

void PictureWords::Passed(int64_t now) {
  if (waiting_.exchange(false)) drawn_ = now;
}

bool PictureWords::Expire(int64_t now) {
  if (!overlay_ || said_ == 0) return false;
  int64_t drawn = drawn_;
  if (now < (drawn ? drawn + kShownFor : said_ + kPictureWait)) return false;
  g_object_set(overlay_, "silent", TRUE, "text", "", nullptr);
  said_ = 0;
  waiting_ = false;
  return true;
}
