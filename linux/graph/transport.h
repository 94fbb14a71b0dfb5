// What the user asks of a movie that has prerolled, from the window's keys,
// the terminal's or the desktop's media controls: pause, seeks, the volume
// and mute, the tracks, the position shown; each answered in words on the
// picture.
#pragma once

#include <glib.h>

#include <functional>
#include <string>

#include "linux/graph/answers.h"
#include "linux/graph/commands.h"

typedef struct _GstElement GstElement;
class MediaControls;

// Whether what was asked ends the run.
enum class RunEnd {
  kGoesOn,
  kClosed,      // kClose: the window, Stop or Quit
  kPastTheEnd,  // a seek to the end or past it
};

class Transport {
 public:
  // Drives `pipeline` (playbin, prerolled), whose sound goes to `sound`, a
  // sound device's sink, or to no device when null. The words go to `words`
  // only where `shows_video`. `seeks_refused` where the server said it reads
  // no byte ranges. `hold_idle` is called with whether the screen is to stay
  // on as the movie is paused and resumed. All of these outlive it.
  Transport(GstElement* pipeline, GstElement* sound, PictureWords& words, bool shows_video, bool seeks_refused,
            std::function<void(bool hold)> hold_idle);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The desktop's controls, told of what the keys change while they are
  // published (null when none are): what came through them they tell
  // themselves.
  void Tell(MediaControls* controls) { controls_ = controls; }

  RunEnd Do(Command command);  // kToggleFullScreen is the window's own: nothing
  // A paused sound device corks its stream. Paused() tells what was asked
  // from then on, even while the pipeline is still on its way there.
  void SetPaused(bool paused);
  bool Paused() const { return paused_; }
  // From the start when it is before it; past the end, the movie has ended.
  RunEnd SeekTo(gint64 position_us);
  gint64 Position() const;  // µs; -1 while unknown
  gint64 Length() const;    // µs; -1 while unknown
  // The sound device's own volume, on the scale a mixer shows; 1, and
  // nothing set, where the sound goes to no device.
  double Volume() const;
  void SetVolume(double volume);
  // False where the source refuses seeks (a server without byte ranges, a
  // FIFO); where the pipeline cannot tell, true.
  bool Seekable() const;
  // While paused, draws the picture again, to carry the words or lose them.
  void Redraw();

 private:
  // ns: where a seek under way goes, else where the pipeline is; -1 while
  // unknown.
  gint64 Place() const;
  enum class Sought { kThere, kNot, kPastTheEnd };
  Sought Seek(gint64 position);
  void ToggleMute();
  void Say(const std::string& words);
  void Say(Answer answer) { Say(WordsFor(answer)); }
  // The words alone, for a seek about to bring the picture that carries them.
  void Show(const std::string& words);
  // The pictures and the sound brought again from where they are: playbin
  // sends a subtitle only once, and a track chosen while one is up would
  // show nothing until its next.
  void SeekWhereItIs();

  GstElement* pipeline_;
  GstElement* sound_;
  PictureWords& words_;
  bool shows_video_;
  bool seeks_refused_;
  std::function<void(bool hold)> hold_idle_;
  MediaControls* controls_ = nullptr;
  bool paused_ = false;
  // ns; the place a flushing seek is on its way to, until it is there, or -1
  mutable gint64 seeking_to_ = -1;
};
