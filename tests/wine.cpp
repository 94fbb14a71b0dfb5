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

// Making a prefix takes some 15 s here; a loaded machine, several times
// that.
constexpr milliseconds kWineStep{120000};

// The environment of every Wine program in the prefix in `folder`. The
// server's socket folder goes to TMPDIR, so it is made there too.
std::map<std::string, std::string> PrefixEnv(const fs::path& folder) {
  return {
      {"WINEPREFIX", (folder / "prefix").string()},
      {"HOME", (folder / "home").string()},
      {"TMPDIR", folder.string()},
      // msgbox traces give the dialogs' texts; nothing else is traced
      {"WINEDEBUG", "-all,trace+msgbox"},
      // no prompts to fetch Mono or Gecko, no menu entries
      {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"},
  };
}

// Returns what failed, "" when the step ran.
std::string Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  ChildOptions options;
  options.argv = argv;
  options.env = env;
  options.limit = Bound(kWineStep);
  ChildResult result = RunChild(options);
  if (result.status == 0) return "";
  return argv[0] + " " + argv[1] + " failed (" + std::to_string(result.status) + "): " + result.err + "\n";
}

class Prefix {
 public:
  Prefix() {
    const char* shared = getenv("TOLVENIK_WINE_PREFIX");
    own_ = !(shared && *shared);
    folder_ = own_ ? fs::path(TestFolder()) / "wine" : fs::path(shared);
    if (own_) {
      std::string failed = MakeWinePrefix(folder_.string());
      if (!failed.empty()) {
        fprintf(stderr, "%s", failed.c_str());
        return;
      }
    } else {
      // no server of an earlier process, whose desktop had its display
      EndWineServer(folder_.string());
      if (!fs::exists(folder_ / "prefix")) {
        fprintf(stderr, "no Wine prefix in %s: the Wine setup test made none\n", folder_.c_str());
        return;
      }
    }
    env_ = PrefixEnv(folder_);
  }
  ~Prefix() {
    if (env_.empty() && !own_) return;
    EndWineServer(folder_.string());
  }
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  bool own_ = true;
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
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case 't':
        text += '\t';
        break;
      default:
        text += escaped;
    }
  }
  return text;
}

}  // namespace

std::string WindowsPlayer() {
#ifdef TOLVENIK_WINDOWS_PLAYER
  return TOLVENIK_WINDOWS_PLAYER;
#else
  return "";
#endif
}

std::string MakeWinePrefix(const std::string& folder) {
  fs::path root(folder);
  std::error_code error;
  fs::create_directories(root / "home", error);
  if (error) return folder + ": " + error.message() + "\n";
  std::map<std::string, std::string> env = PrefixEnv(root);
  env["DISPLAY"] = "";
  std::string failed = Run({kWine, "wineboot", "-i"}, env);
  if (failed.empty())
    failed = Run({kWine, "reg", "add", "HKCU\\Software\\Wine\\Explorer", "/v", "Desktop", "/d", "Default", "/f"}, env);
  if (failed.empty())
    failed =
        Run({kWine, "reg", "add", "HKCU\\Software\\Wine\\Explorer\\Desktops", "/v", "Default", "/d", "1024x768", "/f"},
            env);
  // the desktop of these runs had no display; the runs' own comes with the
  // next server
  EndWineServer(folder);
  return failed;
}

void EndWineServer(const std::string& folder) {
  std::map<std::string, std::string> env = PrefixEnv(fs::path(folder));
  // the server outlives the last run by a few seconds; none may be left
  Run({kWineServer, "-k"}, env);
  Run({kWineServer, "-w"}, env);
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

std::string Crlf(const std::string& text) {
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? "\r\n" : std::string(1, c);
  return crlf;
}

// Wine's AMGetErrorTextA has no texts, only "Error: 0x" and the code; it
// renders a file of text as VFW_E_CANNOT_RENDER where Windows says
// VFW_E_UNSUPPORTED_STREAM; its FormatMessage has wordings of its own; and
// a file it plays only in part renders as VFW_S_PARTIAL_RENDER, which is
// no failure and so not shown.
std::string WineText(uint32_t code) {
  if (code == kInsufficientBuffer) return "Insufficient buffer.\r\n";
  if (code == kUnsupportedStream) code = kCannotRender;
  char text[32];
  snprintf(text, sizeof text, "Error: 0x%x", static_cast<unsigned>(code));
  return text;
}
