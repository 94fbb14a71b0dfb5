// Configuration files that the platform's libraries read as they start
// (libpulse's client.conf, GTK's settings.ini), which they open and read
// to their end with no bound: a FIFO there waits for a writer for good, and
// a device such as /dev/zero never ends. They are looked at here first,
// without waiting.
#pragma once

#include <string>

// What a configuration file is, as far as a library that reads it goes.
enum class ConfigFile {
  kAbsent,    // not there, or not for us to open: the library passes over it too
  kReadable,  // a regular file of at most kConfigFileBytes, or /dev/null
  kHangs,     // anything else: reading it would wait, or never end
};

// Looks at `path` without waiting on it and, when it is kReadable and
// `text` is given, reads it into `text`.
ConfigFile LookAtConfigFile(const std::string& path, std::string* text = nullptr);
