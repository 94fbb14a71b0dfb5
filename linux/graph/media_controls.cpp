#include "linux/graph/media_controls.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "linux/common/identity.h"

namespace {

// How long the bus is given to answer a request for a name, or to take it
// back. The daemon answers itself, within milliseconds; one that does not
// by then is hung, and the movie plays without the desktop's controls.
constexpr std::chrono::milliseconds kBusAnswer{500};

constexpr char kName[] = "org.mpris.MediaPlayer2.tolvenik";
constexpr char kPath[] = "/org/mpris/MediaPlayer2";
constexpr char kRoot[] = "org.mpris.MediaPlayer2";
constexpr char kPlayer[] = "org.mpris.MediaPlayer2.Player";
// The one movie of the run.
constexpr char kTrackId[] = "/org/tolvenik/tolvenik/movie";

// RequestName's flag and answer, from the bus daemon's interface.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;

// Each interface's methods and signals; its properties are added to these
// from MediaControls::kProperties.
constexpr struct {
  const char* name;
  const char* members;
} kInterfaces[] = {
    {kRoot, R"(
    <method name="Raise"/>
    <method name="Quit"/>)"},
    {kPlayer, R"(
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek">
      <arg direction="in" type="x" name="Offset"/>
    </method>
    <method name="SetPosition">
      <arg direction="in" type="o" name="TrackId"/>
      <arg direction="in" type="x" name="Position"/>
    </method>
    <method name="OpenUri">
      <arg direction="in" type="s" name="Uri"/>
    </method>
    <signal name="Seeked">
      <arg type="x" name="Position"/>
    </signal>)"},
};

// D-Bus strings are UTF-8; a title from a file name in another charset is
// shown with its odd bytes replaced rather than not at all.
GVariant* Text(const std::string& text) {
  // A GVariant string must be valid UTF-8. The variant takes its own copy, so the converted text
  // can be freed on return.
  g_autofree gchar* valid = g_utf8_make_valid(text.c_str(), gssize(text.size()));
  return g_variant_new_string(valid);
}

GVariant* NoStrings(const MediaControls&) { return g_variant_new_strv(nullptr, 0); }
GVariant* True(const MediaControls&) { return g_variant_new_boolean(TRUE); }
GVariant* False(const MediaControls&) { return g_variant_new_boolean(FALSE); }
// the one rate it plays at
GVariant* One(const MediaControls&) { return g_variant_new_double(1.0); }

}  // namespace

struct MediaControls::PropertyRow {
  const char* interface;
  const char* name;
  const char* type;
  GVariant* (*get)(const MediaControls&);
  void (*set)(MediaControls&, GVariant*) = nullptr;  // null where it is read-only
  // false where a client reads it when it needs it rather than be told of
  // every change
  bool emits_changed = true;
};

// In the order the introspection data lists them.
const MediaControls::PropertyRow MediaControls::kProperties[] = {
    // it plays the one file it was started with, and has no window to raise
    {.interface = kRoot, .name = "CanQuit", .type = "b", .get = True},
    {.interface = kRoot, .name = "CanRaise", .type = "b", .get = False},
    {.interface = kRoot, .name = "HasTrackList", .type = "b", .get = False},
    {.interface = kRoot,
     .name = "Identity",
     .type = "s",
     .get = [](const MediaControls&) { return g_variant_new_string(kProgramName); }},
    {.interface = kRoot,
     .name = "DesktopEntry",
     .type = "s",
     .get = [](const MediaControls&) { return g_variant_new_string(kDesktopEntryId); }},
    {.interface = kRoot, .name = "SupportedUriSchemes", .type = "as", .get = NoStrings},
    {.interface = kRoot, .name = "SupportedMimeTypes", .type = "as", .get = NoStrings},
    {.interface = kPlayer,
     .name = "PlaybackStatus",
     .type = "s",
     .get = [](const MediaControls& controls) { return g_variant_new_string(controls.Status()); }},
    // a client that asks for another rate keeps it
    {.interface = kPlayer, .name = "Rate", .type = "d", .get = One, .set = [](MediaControls&, GVariant*) {}},
    {.interface = kPlayer,
     .name = "Metadata",
     .type = "a{sv}",
     .get = [](const MediaControls& controls) { return controls.Metadata(); }},
    {.interface = kPlayer,
     .name = "Volume",
     .type = "d",
     .get = [](const MediaControls& controls) { return g_variant_new_double(controls.player_.Volume()); },
     .set =
         [](MediaControls& controls, GVariant* value) {
           double volume = g_variant_get_double(value);
           // no volume at all, which clamped would be silence or full
           if (!std::isfinite(volume)) return;
           controls.player_.SetVolume(std::clamp(volume, 0.0, 1.0));
           controls.VolumeChanged();
         }},
    // asked of the player each time: the desktop reads it rather than be
    // told of every change
    {.interface = kPlayer,
     .name = "Position",
     .type = "x",
     .get =
         [](const MediaControls& controls) {
           return g_variant_new_int64(std::max<gint64>(controls.player_.Position(), 0));
         },
     .emits_changed = false},
    {.interface = kPlayer, .name = "MinimumRate", .type = "d", .get = One},
    {.interface = kPlayer, .name = "MaximumRate", .type = "d", .get = One},
    {.interface = kPlayer, .name = "CanGoNext", .type = "b", .get = False},
    {.interface = kPlayer, .name = "CanGoPrevious", .type = "b", .get = False},
    {.interface = kPlayer, .name = "CanPlay", .type = "b", .get = True},
    {.interface = kPlayer, .name = "CanPause", .type = "b", .get = True},
    {.interface = kPlayer,
     .name = "CanSeek",
     .type = "b",
     .get = [](const MediaControls& controls) { return g_variant_new_boolean(controls.movie_.can_seek); }},
    {.interface = kPlayer, .name = "CanControl", .type = "b", .get = True, .emits_changed = false},
};

// On failure the half-built object is destroyed on return, and its destructor takes back whatever
// had been registered by then.
std::unique_ptr<MediaControls> MediaControls::Publish(GDBusConnection* bus, const MovieInfo& movie,
                                                      MediaPlayer& player) {
  if (!bus) return nullptr;
  std::unique_ptr<MediaControls> controls(new MediaControls(bus, movie, player));
  // the object before the name: whoever sees the name appear finds it
  if (!controls->Register() || !controls->Own()) return nullptr;
  // what a client reads on finding the name, so far told
  controls->told_status_ = controls->Status();
  controls->told_volume_ = player.Volume();
  return controls;
}

// Holds its own reference to the connection and a copy of the movie's facts, but only a reference
// to the player, which must therefore outlive the controls.
MediaControls::MediaControls(GDBusConnection* bus, const MovieInfo& movie, MediaPlayer& player)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), movie_(movie), player_(player) {}

MediaControls::~MediaControls() {
  // The name goes before the object, so a client that still finds the name also finds something
  // behind it. An empty name means none was obtained, and there is nothing to release. The reply
  // is taken only to be freed: a failed or late release does not stop the teardown.
  if (!name_.empty()) {
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ReleaseName", g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                    int(kBusAnswer.count()), nullptr, nullptr);
  }
  // An id of 0 marks an interface that was not registered, as when Register() stopped early.
  for (guint id : registrations_)
    if (id) g_dbus_connection_unregister_object(bus_, id);
  if (interfaces_) g_dbus_node_info_unref(interfaces_);
  // Last, because the release and the unregistering above both use the connection.
  g_object_unref(bus_);
}

bool MediaControls::Register() {
  // the properties from their table, so that what a client is told of them
  // is what Get and Set do
  std::string xml = "<node>";
  for (const auto& interface : kInterfaces) {
    xml = xml + "\n  <interface name=\"" + interface.name + "\">" + interface.members;
    for (const PropertyRow& property : kProperties) {
      if (strcmp(property.interface, interface.name) != 0) continue;
      xml = xml + "\n    <property name=\"" + property.name + "\" type=\"" + property.type + "\" access=\"" +
            (property.set ? "readwrite" : "read") + "\"";
      if (property.emits_changed)
        xml += "/>";
      else
        xml +=
            ">\n      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/>"
            "\n    </property>";
    }
    xml += "\n  </interface>";
  }
  xml += "\n</node>";
  interfaces_ = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
  if (!interfaces_) return false;
  static const GDBusInterfaceVTable vtable = {OnMethodCall, OnGetProperty, OnSetProperty, {}};
  for (int i = 0; i < 2; ++i) {
    registrations_[i] =
        g_dbus_connection_register_object(bus_, kPath, interfaces_->interfaces[i], &vtable, this, nullptr, nullptr);
    if (!registrations_[i]) return false;
  }
  return true;
}

// Blocks until the daemon answers or kBusAnswer runs out. Without kDoNotQueue the daemon would put
// the process in a queue for a name that is taken, instead of simply refusing it.
bool MediaControls::RequestName(const std::string& name) {
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      int(kBusAnswer.count()), nullptr, nullptr);
  guint32 answer = 0;
  if (reply) g_variant_get(reply, "(u)", &answer);
  // A failed or timed-out call leaves the answer at 0, which is refused here like any reply other
  // than primary owner. The name is stored only after this test, so the destructor releases only a
  // name that was granted.
  if (answer != kPrimaryOwner) return false;
  name_ = name;
  return true;
}

bool MediaControls::Own() {
  // With process id 4321 the second try asks for org.mpris.MediaPlayer2.tolvenik.instance4321. The
  // word before the number is needed because a part of a bus name may not begin with a digit. Two
  // unanswered tries hold the caller for about a second, twice kBusAnswer.
  return RequestName(kName) || RequestName(std::string(kName) + ".instance" + std::to_string(getpid()));
}

const char* MediaControls::Status() const {
  // The end outranks the pause state: nothing here clears ended_, so a later pause or resume still
  // reads as "Stopped".
  if (ended_) return "Stopped";
  return player_.Paused() ? "Paused" : "Playing";
}

GVariant* MediaControls::Metadata() const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "mpris:trackid", g_variant_new_object_path(kTrackId));
  if (movie_.length_us >= 0)
    g_variant_builder_add(&builder, "{sv}", "mpris:length", g_variant_new_int64(movie_.length_us));
  if (!movie_.title.empty()) g_variant_builder_add(&builder, "{sv}", "xesam:title", Text(movie_.title));
  if (!movie_.artist.empty()) {
    // a list, as the desktop's panels read it
    g_autofree gchar* valid = g_utf8_make_valid(movie_.artist.c_str(), gssize(movie_.artist.size()));
    const gchar* artists[] = {valid};
    g_variant_builder_add(&builder, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
  }
  if (!movie_.album.empty()) g_variant_builder_add(&builder, "{sv}", "xesam:album", Text(movie_.album));
  if (!movie_.url.empty()) g_variant_builder_add(&builder, "{sv}", "xesam:url", Text(movie_.url));
  return g_variant_builder_end(&builder);
}

void MediaControls::Call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  auto is = [method](const char* which) { return strcmp(method, which) == 0; };
  if (is("OpenUri")) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                               "Tolvenik plays only the file it was started with");
    return;
  }
  if (is("PlayPause")) {
    player_.Do(Command::kTogglePause);
    StatusChanged();
  } else if (is("Play") || is("Pause")) {
    player_.SetPaused(is("Pause"));
    StatusChanged();
  } else if (is("Stop") || is("Quit")) {
    player_.Do(Command::kClose);
  } else if (is("Seek")) {
    gint64 offset = 0;
    g_variant_get(parameters, "(x)", &offset);
    gint64 position = player_.Position();
    // with no place yet there is nothing to seek from
    if (position >= 0) {
      // past the end is the end (as Next, where there is no next movie,
      // stops), however far past
      gint64 target = 0;
      if (__builtin_add_overflow(position, offset, &target)) target = G_MAXINT64;
      player_.SeekTo(target);
      // a seek the source refuses has not moved the player
      if (movie_.can_seek && (movie_.length_us < 0 || target <= movie_.length_us)) Seeked(std::max<gint64>(target, 0));
    }
  } else if (is("SetPosition")) {
    const gchar* track = nullptr;
    gint64 position = 0;
    g_variant_get(parameters, "(&ox)", &track, &position);
    // a client that still shows an earlier movie, or a place that is not
    // in this one, asks for nothing
    bool here = position >= 0 && (movie_.length_us < 0 || position <= movie_.length_us);
    if (strcmp(track, kTrackId) == 0 && here) {
      player_.SeekTo(position);
      if (movie_.can_seek) Seeked(position);
    }
  }
  // Raise, Next and Previous do nothing: there is no window to raise, and
  // one movie
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Takes over a floating value, which the builder absorbs.
void MediaControls::Changed(const char* interface, const char* property, GVariant* value) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&changed, "{sv}", property, value);
  // The null destination broadcasts the signal. Building the tuple consumes the builder, and the
  // null for "as" stands for an empty list of invalidated properties, as the new value is sent
  // along.
  g_dbus_connection_emit_signal(bus_, nullptr, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", interface, &changed, nullptr), nullptr);
}

void MediaControls::StatusChanged() {
  const char* status = Status();
  // Compares the text, not the pointers, because told_status_ is a std::string.
  if (told_status_ == status) return;
  told_status_ = status;
  Changed(kPlayer, "PlaybackStatus", g_variant_new_string(status));
}

void MediaControls::VolumeChanged() {
  double volume = player_.Volume();
  if (told_volume_ == volume) return;
  told_volume_ = volume;
  Changed(kPlayer, "Volume", g_variant_new_double(volume));
}

void MediaControls::Seeked(gint64 position_us) {
  g_dbus_connection_emit_signal(bus_, nullptr, kPath, kPlayer, "Seeked", g_variant_new("(x)", position_us), nullptr);
}

void MediaControls::MovieChanged(const MovieInfo& movie) {
  bool seeks = movie.can_seek != movie_.can_seek;
  bool metadata = movie.title != movie_.title || movie.url != movie_.url || movie.length_us != movie_.length_us ||
                  movie.artist != movie_.artist || movie.album != movie_.album;
  movie_ = movie;
  if (metadata) Changed(kPlayer, "Metadata", Metadata());
  if (seeks) Changed(kPlayer, "CanSeek", g_variant_new_boolean(movie_.can_seek));
}

void MediaControls::Ended() {
  ended_ = true;
  StatusChanged();
}

void MediaControls::OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer controls) {
  static_cast<MediaControls*>(controls)->Call(method, parameters, invocation);
}

const MediaControls::PropertyRow* MediaControls::FindProperty(const gchar* interface, const gchar* name) {
  for (const PropertyRow& property : kProperties)
    if (strcmp(property.interface, interface) == 0 && strcmp(property.name, name) == 0) return &property;
  return nullptr;
}

GVariant* MediaControls::OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                       const gchar* property, GError** error, gpointer controls) {
  if (const PropertyRow* row = FindProperty(interface, property))
    return row->get(*static_cast<MediaControls*>(controls));
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s is not a property", property);
  return nullptr;
}

gboolean MediaControls::OnSetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                      const gchar* property, GVariant* value, GError** error, gpointer controls) {
  const PropertyRow* row = FindProperty(interface, property);
  if (row && row->set) {
    row->set(*static_cast<MediaControls*>(controls), value);
    return TRUE;
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s cannot be set", property);
  return FALSE;
}
