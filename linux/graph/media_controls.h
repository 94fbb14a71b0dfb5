// The player on the desktop's session bus as a media player (MPRIS 2), so
// that the desktop's media keys, its panel's controls and other programs
// can pause, resume, seek, set the volume and stop it, and show what plays.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "linux/graph/commands.h"

// The player as the desktop's media controls drive it; the filter graph
// implements it. Every call comes on the thread that published it.
class MediaPlayer {
 public:
  virtual ~MediaPlayer() = default;
  virtual void Do(Command command) = 0;  // kTogglePause; kClose ends the run (Stop, Quit)
  // Play, Pause. Paused() tells what was asked from then on, even while
  // the pipeline is still on its way there.
  virtual void SetPaused(bool paused) = 0;
  virtual bool Paused() const = 0;
  virtual void SeekTo(gint64 position_us) = 0;  // before 0 starts over; past the end ends the run
  virtual gint64 Position() const = 0;          // µs; -1 while unknown
  virtual double Volume() const = 0;            // 0..1, as a mixer shows it
  virtual void SetVolume(double volume) = 0;
};

struct MovieInfo {
  std::string title, url;     // each left out of what is shown when empty
  gint64 length_us = -1;      // -1 while unknown
  std::string artist, album;  // from the file's tags; left out when empty
  bool can_seek = true;       // false where the source refuses seeks
};

class MediaControls {
 public:
  // Publishes `player` on `bus` under org.mpris.MediaPlayer2.tolvenik, or
  // under org.mpris.MediaPlayer2.tolvenik.instancePID when another player
  // has that name. Null when neither can be had within a bound, or the
  // object cannot be published on this connection. Calls are dispatched on
  // the thread-default GMainContext at the time of this call (the graph
  // pushes a context of its own and iterates it while it waits); the
  // controls are used and destroyed on that thread.
  static std::unique_ptr<MediaControls> Publish(GDBusConnection* bus, const MovieInfo& movie, MediaPlayer& player);
  // Gives the name back and takes the object off the bus.
  ~MediaControls();
  MediaControls(const MediaControls&) = delete;
  MediaControls& operator=(const MediaControls&) = delete;

  // The name owned on the bus.
  const std::string& name() const { return name_; }

  // Tell the desktop of a change that did not come through the bus, such as
  // a key's: what came through it is told already. The status and the
  // volume are told only when they differ from what was last told, so a
  // call too many sends nothing.
  void StatusChanged();  // after a pause or resume
  void VolumeChanged();
  void Seeked(gint64 position_us);            // once the player is at its new place
  void MovieChanged(const MovieInfo& movie);  // a length or tags learnt late; told only when they differ
  void Ended();                               // the end, or the run stopped: "Stopped" from now on

 private:
  MediaControls(GDBusConnection* bus, const MovieInfo& movie, MediaPlayer& player);
  bool Register();
  bool Own();
  bool RequestName(const std::string& name);

  const char* Status() const;
  GVariant* Metadata() const;
  void Call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  void Changed(const char* interface, const char* property, GVariant* value);

  // Each property on the bus, as one row: the introspection data's
  // properties are made from these, and Get and Set find the property here.
  struct PropertyRow;
  static const PropertyRow kProperties[];
  static const PropertyRow* FindProperty(const gchar* interface, const gchar* name);

  static void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer controls);
  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError** error, gpointer controls);
  static gboolean OnSetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GVariant* value, GError** error, gpointer controls);

  GDBusConnection* bus_;
  MovieInfo movie_;
  MediaPlayer& player_;
  GDBusNodeInfo* interfaces_ = nullptr;
  guint registrations_[2] = {};
  std::string name_;
  std::string told_status_;
  double told_volume_ = -1;
  bool ended_ = false;
};
