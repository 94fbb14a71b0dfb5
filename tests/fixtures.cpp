// What CTest runs before and after the tests of a build tree, so that the
// clips and the Wine prefix are made once, and so that nothing a test made
// outlives the run, even when a test was killed at its timeout:
//   tolvenik_test_fixtures setup ROOT   ends what an earlier run left, makes the clips in ROOT/clips
//   tolvenik_test_fixtures wine ROOT    makes the Wine prefix in ROOT/wine
//   tolvenik_test_fixtures cleanup ROOT ends the X and Wine servers the tests left, removes ROOT
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/child_process.h"
#include "tests/clips.h"
#include "tests/wine.h"

namespace {

namespace fs = std::filesystem;

void Clean(const fs::path& root) {
  EndRecordedXServers(root.string());
  if (fs::exists(root / "wine")) EndWineServer((root / "wine").string());
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

int Fail(const std::string& what) {
  fputs(what.c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: tolvenik_test_fixtures setup|wine|cleanup ROOT\n");
  fs::path root = argv[2];
  if (strcmp(argv[1], "setup") == 0) {
    Clean(root);
    std::string failed = MakeClips((root / "clips").string());
    return failed.empty() ? 0 : Fail(failed);
  }
  if (strcmp(argv[1], "wine") == 0) {
    std::string failed = MakeWinePrefix((root / "wine").string());
    return failed.empty() ? 0 : Fail(failed);
  }
  if (strcmp(argv[1], "cleanup") == 0) {
    Clean(root);
    return 0;
  }
  return Fail(std::string("unknown step ") + argv[1] + "\n");
}
