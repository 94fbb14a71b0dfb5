#include "linux/graph/commands.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace {

// Every key the windows answer, and a few they must leave alone: Shift
// changes only how far the arrows seek. `#` is
// known by what it types: Shift+3 on one layout, a key of its own on
// another.
TEST(CommandForKey, EachKeyAsksForWhatOtherPlayersDo) {
  const struct {
    unsigned keysym;
    unsigned typed;
    bool shift;
    bool asks;
    Command command;
  } cases[] = {
      {XK_Escape, XK_Escape, false, true, Command::kClose},
      {XK_q, XK_q, false, true, Command::kClose},
      {XK_q, XK_Q, true, true, Command::kClose},
      {XK_space, XK_space, false, true, Command::kTogglePause},
      {XK_space, XK_space, true, true, Command::kTogglePause},
      {XK_Left, XK_Left, false, true, Command::kSeekBack},
      {XK_Right, XK_Right, false, true, Command::kSeekForward},
      {XK_Left, XK_Left, true, true, Command::kSeekBackLong},
      {XK_Right, XK_Right, true, true, Command::kSeekForwardLong},
      {XK_Up, XK_Up, false, true, Command::kVolumeUp},
      {XK_0, XK_0, false, true, Command::kVolumeUp},
      {XK_Down, XK_Down, false, true, Command::kVolumeDown},
      {XK_9, XK_9, false, true, Command::kVolumeDown},
      {XK_m, XK_m, false, true, Command::kToggleMute},
      {XK_3, XK_numbersign, true, true, Command::kNextAudio},
      {XK_numbersign, XK_numbersign, false, true, Command::kNextAudio},
      {XK_j, XK_j, false, true, Command::kNextSubtitles},
      {XK_v, XK_v, false, true, Command::kToggleSubtitles},
      {XK_o, XK_o, false, true, Command::kShowPosition},
      {XK_3, XK_3, false, false, {}},
      {XK_f, XK_f, false, true, Command::kToggleFullScreen},
      {XK_f, XK_F, true, true, Command::kToggleFullScreen},
      {XK_Return, XK_Return, false, false, {}},
      {XK_a, XK_A, true, false, {}},
  };
  for (const auto& c : cases) {
    Command command = Command::kClose;
    EXPECT_EQ(CommandForKey(c.keysym, c.typed, c.shift, command), c.asks) << std::hex << c.keysym;
    if (c.asks) {
      EXPECT_EQ(command, c.command) << std::hex << c.keysym << (c.shift ? " with Shift" : "");
    }
  }
}

std::string Contents(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// README's keys, "Escape, `q`, the close box", as the manual page sets
// them: keys in bold, and the words that are no key as they are.
std::string ManPageKeys(const std::string& keys) {
  std::string set;
  for (size_t at = 0;;) {
    size_t comma = keys.find(", ", at);
    std::string part = keys.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!set.empty()) set += ", ";
    if (part.rfind("the ", 0) == 0 || part.rfind("a ", 0) == 0) {
      set += part;
    } else {
      if (part.front() == '`') part = part.substr(1, part.size() - 2);
      set += "\\fB" + part + "\\fP";
    }
    if (comma == std::string::npos) return set;
    at = comma + 2;
  }
}

// A key added to the table is a key users are told of: README and the
// manual page list what the table holds, in its order, word for word.
TEST(KeysHelp, IsWhatReadmeAndTheManualPageList) {
  std::string readme = "| key | what it does |\n|---|---|\n";
  std::string manual;
  for (const KeyHelp& key : KeysHelp()) {
    readme += std::string("| ") + key.keys + " | " + key.does + " |\n";
    manual += ".TP\n" + ManPageKeys(key.keys) + "\n" + key.does + ".\n";
  }
  EXPECT_NE(Contents(TOLVENIK_SOURCE_DIR "/README.md").find(readme), std::string::npos)
      << "README.md's table of keys is to be:\n"
      << readme;
  EXPECT_NE(Contents(TOLVENIK_SOURCE_DIR "/dist/Tolvenik.1").find(manual), std::string::npos)
      << "dist/Tolvenik.1's list of keys is to be:\n"
      << manual;
}

}  // namespace
