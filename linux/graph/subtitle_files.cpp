/*
 * Finds the subtitle file that lies beside a movie and gives its URI. The locale variables become
 * a list of language codes, the names in the movie's folder are filtered and ranked against that
 * list, and the ranked names are tried on disk until one opens as a regular file. The ranking
 * works on names alone, without looking at the disk, and nothing is kept between calls.
 */
#include "linux/graph/subtitle_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <tuple>

#include <gst/gst.h>
#include <gst/tag/tag.h>

namespace {

// The kinds GStreamer's subtitle parser reads, in the order they are taken
// when a movie has several: plain text ones first, styled ones after.
constexpr const char* kExtensions[] = {"srt", "ass", "ssa", "vtt", "sub"};

std::string Lower(std::string text) {
  // tolower is undefined for a negative value, which a byte beyond ASCII has where char is signed.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "fr" for "fr_FR.UTF-8", "fr-CA", "fre" or "fra"; "" for what names no
// language.
std::string LanguageOf(const std::string& tag) {
  std::string code = Lower(tag.substr(0, tag.find_first_of("_.@-")));
  if (code.size() < 2 || code.size() > 3 ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return "";
  // "fre" and "fra" both become "fr", so they compare equal to the locale's code; a code without a
  // two-letter form stays as it is.
  if (code.size() == 3) {
    const gchar* two = gst_tag_get_language_code_iso_639_1(code.c_str());
    if (two) return two;
  }
  return code;
}

std::string Value(const std::map<std::string, std::string>& environment, const char* name) {
  auto found = environment.find(name);
  return found == environment.end() ? "" : found->second;
}

}  // namespace

// As gettext reads them: LANGUAGE only counts where the locale is not C.
std::vector<std::string> UserLanguages(const std::map<std::string, std::string>& environment) {
  std::string locale = Value(environment, "LC_ALL");
  // A variable set to nothing counts as unset and lets the next one speak.
  if (locale.empty()) locale = Value(environment, "LC_MESSAGES");
  if (locale.empty()) locale = Value(environment, "LANG");
  std::vector<std::string> languages;
  if (locale.empty() || locale == "POSIX" || locale == "C" || locale.rfind("C.", 0) == 0) return languages;
  // An empty LANGUAGE leaves an empty piece before the colon, which LanguageOf turns into "" and
  // the loop drops.
  std::string list = Value(environment, "LANGUAGE") + ":" + locale;
  size_t start = 0;
  while (start <= list.size()) {
    // Without another colon, find gives npos, which min turns into the list's end; start then
    // passes the size and the loop ends.
    size_t end = std::min(list.find(':', start), list.size());
    std::string language = LanguageOf(list.substr(start, end - start));
    if (!language.empty() && std::find(languages.begin(), languages.end(), language) == languages.end())
      languages.push_back(language);
    start = end + 1;
  }
  return languages;
}

std::map<std::string, std::string> LanguageEnvironment() {
  std::map<std::string, std::string> environment;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* value = getenv(name)) environment[name] = value;
  return environment;
}

std::vector<std::string> SubtitleNamesFor(const std::string& movie, const std::vector<std::string>& names,
                                          const std::vector<std::string>& languages) {
  size_t dot = movie.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? movie : movie.substr(0, dot);
  // ranked by language (the user's in their order, none, another), then kind
  std::vector<std::tuple<size_t, size_t, std::string>> found;
  for (const std::string& name : names) {
    // The size test comes first, so that name[stem.size()] exists; the dot keeps "movie2.srt" from
    // "movie".
    if (name.size() <= stem.size() + 1 || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '.') continue;
    std::string rest = name.substr(stem.size() + 1);
    size_t last = rest.rfind('.');
    std::string extension = Lower(last == std::string::npos ? rest : rest.substr(last + 1));
    std::string tag = last == std::string::npos ? "" : rest.substr(0, last);
    auto kind = std::find(std::begin(kExtensions), std::end(kExtensions), extension);
    // "movie..srt" has an empty tag like "movie.srt", but has a second dot, and is dropped.
    if (kind == std::end(kExtensions) || (last != std::string::npos && tag.empty())) continue;
    // With two languages, theirs rank 0 and 1, no tag 2, any other tag 3.
    size_t rank = languages.size() + (tag.empty() ? 0 : 1);
    std::string language = LanguageOf(tag);
    auto preferred = std::find(languages.begin(), languages.end(), language);
    if (!language.empty() && preferred != languages.end()) rank = size_t(preferred - languages.begin());
    found.emplace_back(rank, size_t(kind - std::begin(kExtensions)), name);
  }
  // The name settles ties, so the order does not depend on how the folder is listed.
  std::sort(found.begin(), found.end());
  std::vector<std::string> ordered;
  for (const auto& entry : found) ordered.push_back(std::get<2>(entry));
  return ordered;
}

std::string SubtitleFileBeside(const std::string& path, const std::vector<std::string>& languages) {
  size_t slash = path.rfind('/');
  // For "/movie.mp4" the slash is at 0, and the folder must stay "/", not become empty.
  std::string folder = slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
  std::string movie = slash == std::string::npos ? path : path.substr(slash + 1);
  // An empty name would give an empty stem, which a file called ".srt" matches.
  if (movie.empty()) return "";
  std::vector<std::string> names;
  if (DIR* listing = opendir(folder.c_str())) {
    while (dirent* entry = readdir(listing)) names.push_back(entry->d_name);
    closedir(listing);
  }
  for (const std::string& name : SubtitleNamesFor(movie, names, languages)) {
    std::string file = folder + "/" + name;
    // without waiting on a FIFO that has the name; only a regular file will do
    int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status;
    // A directory opens for reading too, so the open alone is not enough.
    bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    close(fd);
    if (!regular) continue;
    g_autofree gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
    if (uri) return uri;
  }
  return "";
}
