#include "tests/wine.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/child_process.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Debian's own paths: the wrapper in /usr/bin talks about wine32 on stderr,
// and the server is not on the path without the wine package.
const char kWine[] = "/usr/lib/wine/wine64";
const char kWineServer[] = "/usr/lib/wine/wineserver64";

bool Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
         bool quiet = false) {
  ChildOptions options;
  options.argv = argv;
  options.env = env;
  options.limit = milliseconds(120000);
  ChildResult result = RunChild(options);
  if (result.status != 0 && !quiet)
    fprintf(stderr, "%s %s failed (%d): %s\n", argv[0].c_str(), argv[1].c_str(), result.status, result.err.c_str());
  return result.status == 0;
}

class Prefix {
 public:
  Prefix() {
    char folder[] = "/tmp/tolvenik-wine-XXXXXX";
    if (!mkdtemp(folder)) return;
    folder_ = folder;
    fs::create_directories(folder_ / "home");
    std::map<std::string, std::string> env = {
        {"WINEPREFIX", (folder_ / "prefix").string()},
        {"HOME", (folder_ / "home").string()},
        // msgbox traces give the dialogs' texts; nothing else is traced
        {"WINEDEBUG", "-all,trace+msgbox"},
        // no prompts to fetch Mono or Gecko, no menu entries
        {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"},
        {"DISPLAY", ""},
    };
    bool made = Run({kWine, "wineboot", "-i"}, env) &&
                Run({kWine, "reg", "add", "HKCU\\Software\\Wine\\Explorer", "/v", "Desktop", "/d", "Default", "/f"},
                    env) &&
                Run({kWine, "reg", "add", "HKCU\\Software\\Wine\\Explorer\\Desktops", "/v", "Default", "/d",
                     "1024x768", "/f"},
                    env) &&
                // the desktop of these runs had no display; the runs' own
                // comes with the next server
                Run({kWineServer, "-w"}, env);
    env.erase("DISPLAY");
    if (made) env_ = env;
  }
  ~Prefix() {
    if (folder_.empty()) return;
    std::map<std::string, std::string> env = {{"WINEPREFIX", (folder_ / "prefix").string()}};
    // the server outlives the last run by a few seconds; none may be left
    Run({kWineServer, "-k"}, env, true);
    Run({kWineServer, "-w"}, env, true);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  fs::path folder_;
  std::map<std::string, std::string> env_;
};

// Undoes debugstr_w's quoting of ASCII text.
std::string Unquote(const std::string& quoted) {
  std::string text;
  for (size_t i = 0; i < quoted.size(); ++i) {
    char c = quoted[i];
    if (c != '\\' || i + 1 == quoted.size()) {
      text += c;
      continue;
    }
    switch (char escaped = quoted[++i]) {
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      default: text += escaped;
    }
  }
  return text;
}

}  // namespace

std::string WindowsPlayer() {
  const char* player = getenv("TOLVENIK_WINDOWS_PLAYER");
  return player ? player : "";
}

const std::map<std::string, std::string>& TestWinePrefix() {
  static const Prefix prefix;
  return prefix.env();
}

std::vector<std::string> WineCommand(const std::string& program) { return {kWine, program}; }

// Wine's own messages come from its Unix side, with bare "\n" line ends;
// what the program writes passes through the C runtime's text mode and
// ends in "\r\n".
WineErrors SplitWineErrors(const std::string& err) {
  const std::string kTrace = ":trace:msgbox:MSGBOX_OnInit L\"";
  WineErrors split;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(start, end - start);
    start = end;
    size_t trace = line.find(kTrace);
    if (trace != std::string::npos) {
      size_t text = trace + kTrace.size();
      size_t close = line.rfind('"');
      split.dialogs.push_back(Unquote(line.substr(text, close == std::string::npos ? 0 : close - text)));
    } else if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
      split.program += line;
    } else if (line.back() != '\n') {
      split.program += line;  // an unfinished last line is the program's
    }
  }
  return split;
}
