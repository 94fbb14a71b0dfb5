#include "linux/graph/transport.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <gst/audio/streamvolume.h>
#include <gst/gst.h>

#include "linux/graph/media_controls.h"
#include "linux/graph/tracks.h"

namespace {

// What the keys move by, as other players do: a few seconds, or a minute
// with Shift; the volume in twentieths of the scale a mixer shows.
constexpr gint64 kSeekStep = 5 * GST_SECOND;
constexpr gint64 kLongSeekStep = 60 * GST_SECOND;
constexpr double kVolumeStep = 0.05;

// Accurate rather than to the nearest key frame: a key frame may lie far
// back, and a step must move as far as it says; both streams seek together.
bool SeekAccurately(GstElement* pipeline, gint64 position) {
  auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
  return gst_element_seek_simple(pipeline, GST_FORMAT_TIME, flags, position);
}

}  // namespace

Transport::Transport(GstElement* pipeline, GstElement* sound, PictureWords& words, bool shows_video, bool seeks_refused,
                     std::function<void(bool hold)> hold_idle)
    : pipeline_(pipeline),
      sound_(sound),
      words_(words),
      shows_video_(shows_video),
      seeks_refused_(seeks_refused),
      hold_idle_(std::move(hold_idle)) {}

RunEnd Transport::Do(Command command) {
  switch (command) {
    case Command::kClose:
      return RunEnd::kClosed;
    case Command::kToggleFullScreen:  // done by the window itself
      break;
    case Command::kTogglePause:
      SetPaused(!paused_);
      break;
    case Command::kSeekBack:
    case Command::kSeekForward:
    case Command::kSeekBackLong:
    case Command::kSeekForwardLong: {
      gint64 step = command == Command::kSeekBack || command == Command::kSeekForward ? kSeekStep : kLongSeekStep;
      bool back = command == Command::kSeekBack || command == Command::kSeekBackLong;
      gint64 position = Place();
      if (position < 0) break;
      gint64 target = std::max<gint64>(position + (back ? -step : step), 0);
      Sought sought = Seek(target);
      if (sought == Sought::kPastTheEnd) return RunEnd::kPastTheEnd;
      // the desktop's controls tell of the seeks they asked for themselves
      if (sought == Sought::kThere && controls_) controls_->Seeked(target / GST_USECOND);
      break;
    }
    case Command::kVolumeUp:
    case Command::kVolumeDown: {
      // in whole steps, however a mixer left it
      double steps = std::round(Volume() / kVolumeStep) + (command == Command::kVolumeUp ? 1 : -1);
      SetVolume(steps * kVolumeStep);
      break;
    }
    case Command::kToggleMute:
      ToggleMute();
      break;
    case Command::kNextAudio:
      Say(NextSoundTrack(pipeline_));
      break;
    case Command::kNextSubtitles:
    case Command::kToggleSubtitles: {
      Show(command == Command::kNextSubtitles ? NextSubtitleTrack(pipeline_) : ToggleSubtitles(pipeline_));
      SeekWhereItIs();
      break;
    }
    case Command::kShowPosition:
      Say(PositionWords(std::max<gint64>(Position(), 0), Length()));
      break;
  }
  return RunEnd::kGoesOn;
}

// A paused movie lets the screen go idle.
void Transport::SetPaused(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  Place();  // a seek that is over is not taken for one under way while the state changes
  gst_element_set_state(pipeline_, paused ? GST_STATE_PAUSED : GST_STATE_PLAYING);
  Say(paused ? Answer::kPaused : Answer::kPlaying);
  hold_idle_(!paused);
  if (controls_) controls_->StatusChanged();
}

// While a flushing seek is under way the pipeline reads 0 or nothing; the
// place asked for is where the player is, and the base of the next step.
gint64 Transport::Place() const {
  if (seeking_to_ >= 0) {
    if (gst_element_get_state(pipeline_, nullptr, nullptr, 0) == GST_STATE_CHANGE_ASYNC) return seeking_to_;
    seeking_to_ = -1;
  }
  gint64 position = -1;
  if (!gst_element_query_position(pipeline_, GST_FORMAT_TIME, &position) || position < 0) return -1;
  return position;
}

gint64 Transport::Position() const {
  gint64 position = Place();
  return position < 0 ? -1 : position / GST_USECOND;
}

gint64 Transport::Length() const {
  gint64 length = -1;
  if (!gst_element_query_duration(pipeline_, GST_FORMAT_TIME, &length) || length < 0) return -1;
  return length / GST_USECOND;
}

RunEnd Transport::SeekTo(gint64 position_us) {
  gint64 position = 0;
  // as far as a clock's time goes: past any end, or before the start
  if (__builtin_mul_overflow(position_us, gint64(GST_USECOND), &position))
    position = position_us > 0 ? G_MAXINT64 : G_MININT64;
  return Seek(position) == Sought::kPastTheEnd ? RunEnd::kPastTheEnd : RunEnd::kGoesOn;
}

Transport::Sought Transport::Seek(gint64 position) {
  gint64 length = -1;
  if (gst_element_query_duration(pipeline_, GST_FORMAT_TIME, &length) && length >= 0 && position >= length)
    return Sought::kPastTheEnd;
  // a server without byte ranges, or a FIFO, would fail the seek and end
  // the run; the movie plays on instead
  if (!Seekable()) {
    Say(Answer::kCannotSeek);
    return Sought::kNot;
  }
  position = std::max<gint64>(position, 0);
  Show(PositionWords(position / GST_USECOND, length < 0 ? -1 : length / GST_USECOND));
  if (!SeekAccurately(pipeline_, position)) return Sought::kNot;
  seeking_to_ = position;
  return Sought::kThere;
}

bool Transport::Seekable() const {
  if (seeks_refused_) return false;
  g_autoptr(GstQuery) query = gst_query_new_seeking(GST_FORMAT_TIME);
  if (!gst_element_query(pipeline_, query)) return true;
  gboolean seekable = TRUE;
  gst_query_parse_seeking(query, nullptr, &seekable, nullptr, nullptr);
  return seekable;
}

void Transport::Show(const std::string& words) {
  if (shows_video_) words_.Say(words, g_get_monotonic_time());
}

void Transport::Say(const std::string& words) {
  Show(words);
  Redraw();
}

// A paused sink draws nothing new: the picture is sought again where it
// stands, which brings it back through the overlay.
void Transport::Redraw() {
  if (paused_) SeekWhereItIs();
}

void Transport::SeekWhereItIs() {
  if (!shows_video_) return;
  gint64 position = Place();
  if (position < 0 || !Seekable()) return;
  if (SeekAccurately(pipeline_, position)) seeking_to_ = position;
}

// The cubic scale is the one mixers show in per cent.
double Transport::Volume() const {
  if (!sound_ || !GST_IS_STREAM_VOLUME(sound_)) return 1.0;
  return gst_stream_volume_get_volume(GST_STREAM_VOLUME(sound_), GST_STREAM_VOLUME_FORMAT_CUBIC);
}

void Transport::SetVolume(double volume) {
  if (!sound_ || !GST_IS_STREAM_VOLUME(sound_)) return;
  volume = std::clamp(volume, 0.0, 1.0);
  gst_stream_volume_set_volume(GST_STREAM_VOLUME(sound_), GST_STREAM_VOLUME_FORMAT_CUBIC, volume);
  Say(VolumeWords(volume));
  if (controls_) controls_->VolumeChanged();
}

void Transport::ToggleMute() {
  if (!sound_ || !GST_IS_STREAM_VOLUME(sound_)) return;
  auto* volume = GST_STREAM_VOLUME(sound_);
  bool mute = !gst_stream_volume_get_mute(volume);
  gst_stream_volume_set_mute(volume, mute);
  Say(mute ? Answer::kMuted : Answer::kUnmuted);
}
