// Where playbin reads the movie from: what the user typed, as a URI.
#pragma once

#include <string>

enum class SourceKind {
  kUri,     // a URI of a scheme GStreamer reads, taken as it is
  kFile,    // any other text, as a file's path
  kStream,  // a FIFO, device, socket or file under /proc or /sys, read
            // from a descriptor opened here
  kNoPath,  // empty, or a path that cannot be made a URI
  kSilent,  // a stream that gave nothing in time
  kUnreadable,  // a stream that cannot be opened for reading
};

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
  // What playbin is to read; empty for kNoPath and kSilent.
  const std::string& uri() const { return uri_; }

 private:
  void OpenStream(const std::string& path);

  SourceKind kind_ = SourceKind::kNoPath;
  std::string uri_;
  int fd_ = -1;
};
