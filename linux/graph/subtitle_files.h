// Subtitles kept beside a movie in a file of their own, as people download
// them: "movie.srt", or "movie.en.srt" with the language they are in.
#pragma once

#include <map>
#include <string>
#include <vector>

// The languages the user reads, first the one preferred, as two-letter
// codes ("fr", "en"): LANGUAGE's list, then the locale's (LC_ALL,
// LC_MESSAGES, LANG); none for the C and POSIX locales.
std::vector<std::string> UserLanguages(const std::map<std::string, std::string>& environment);

// The process's environment as UserLanguages takes it.
std::map<std::string, std::string> LanguageEnvironment();

// Of the file names in a movie's folder, those that hold subtitles for the
// movie named `movie` (its file name alone), best first: its own name with
// .srt, .ass, .ssa, .vtt or .sub in place of its extension, or with a
// language between ("movie.en.srt"). A language of `languages` comes before
// none, and none before another; within those, the extensions in that order.
std::vector<std::string> SubtitleNamesFor(const std::string& movie, const std::vector<std::string>& names,
                                          const std::vector<std::string>& languages);

// The URI of the best subtitle file beside the movie at `path` (a local
// path, in the locale's charset) that is a regular file and can be opened
// for reading; "" when there is none.
std::string SubtitleFileBeside(const std::string& path, const std::vector<std::string>& languages);
