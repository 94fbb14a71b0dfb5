// Where playbin reads the movie from: what the user typed, as a URI.
#pragma once

#include <string>

#include "linux/graph/failure.h"

typedef struct _GstElement GstElement;

// Decided, and for a stream opened, once; the descriptor is closed with
// the Source, so it must outlive the pipeline that reads it.
class Source {
 public:
  // `text` is in the locale's charset, as the user typed it.
  explicit Source(const std::string& text);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  SourceKind kind() const { return kind_; }
  // As the user typed it.
  const std::string& text() const { return text_; }
  // As the user typed it, or of a URL what UrlAsShown keeps: what may be
  // shown or logged.
  const std::string& shown() const { return shown_; }
  // What playbin is to read (a URL's user part ending at its last '@', those
  // before it escaped); empty for kNoPath and kSilent.
  const std::string& uri() const { return uri_; }
  // For kServer, the server as the URL names it: its host, and its port
  // when the URL gives one; else empty, as it is when the URL has no host.
  const std::string& server() const { return server_; }

 private:
  void OpenStream(const std::string& path);

  SourceKind kind_ = SourceKind::kNoPath;
  std::string text_;
  std::string shown_;
  std::string uri_;
  std::string server_;
  int fd_ = -1;
};

// Bounds what playbin's `element` waits on a server, when it is the element
// that reads one; any other element is left as it is.
void BoundServerWaits(GstElement* element);

// Connects to the server of the http(s) URL `uri` and hangs up at once, to
// tell why reading from it failed; kSilent when neither an answer nor a
// failure comes within 3 s.
ServerReach ReachServer(const std::string& uri);

// What may be shown or logged of `text`: of a URL ("scheme://..."), its
// scheme, host (and port) and path alone, without the user's name and
// password, the query (which may hold a token) and the fragment; any other
// text as it is. Works on the bytes, so the text may be in any charset.
std::string UrlAsShown(const std::string& text);

// What a desktop calls the movie `text` names (as the user typed it, in the
// locale's charset), in UTF-8: a path's or a URL's last part, unescaped;
// the URL's host, or the whole text, when it has no such part.
std::string DisplayName(const std::string& text);
