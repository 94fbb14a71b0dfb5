// Damaged clips played by the built player with no display: none may crash,
// outlast its bound or end with a status other than 0.
// TOLVENIK_MUTANTS sets how many are made of each of the three clips (100;
// more for local runs), TOLVENIK_MUTATION_SEED the first seed,
// TOLVENIK_MUTATION_JOBS how many play at once. A crash inside the platform's own decoders counts
// too: seed 2413 of the Matroska clip recurses without end in GStreamer's
// Theora decoder, as it does under gst-launch-1.0.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/harness.h"
#include "tests/mutate.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

uint64_t Setting(const char* name, uint64_t fallback) {
  const char* value = getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

TEST(Mutate, IsTheSameForTheSameSeedAndDamagesEveryTime) {
  std::string original(1000, '\0');
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>(i * 7);
  const std::string donor(300, 'x');
  for (uint64_t seed = 0; seed < 200; ++seed) {
    std::string what;
    std::string once = Mutate(original, donor, seed, &what);
    EXPECT_EQ(once, Mutate(original, donor, seed)) << seed;
    EXPECT_NE(once, original) << seed << ": " << what;
    EXPECT_FALSE(what.empty()) << seed;
  }
}

struct Mutant {
  std::string path;
  std::string what;
};

// The mutants of one clip, each played with no display. A failing one is
// kept in TOLVENIK_KEEP, or else beside the test's own folder, which goes
// at exit.
class MutatedClips : public testing::TestWithParam<const char*> {};

TEST_P(MutatedClips, NoneCrashesHangsOrFails) {
  const Clips& clips = TestClips();
  const uint64_t per_clip = Setting("TOLVENIK_MUTANTS", 100);
  const uint64_t first_seed = Setting("TOLVENIK_MUTATION_SEED", 1);
  const unsigned jobs = static_cast<unsigned>(Setting("TOLVENIK_MUTATION_JOBS", 6));
  const struct {
    std::string clip, donor, extension;
  } sources[] = {
      {clips.short_ogg, clips.short_mkv, ".ogg"},
      {clips.short_mkv, clips.short_avi, ".mkv"},
      {clips.short_avi, clips.short_ogg, ".avi"},
  };
  const auto* source =
      std::find_if(std::begin(sources), std::end(sources), [](const auto& s) { return s.extension == GetParam(); });
  ASSERT_NE(source, std::end(sources));

  fs::path folder = fs::path(clips.folder) / "mutants";
  fs::create_directories(folder);
  std::vector<Mutant> mutants;
  std::string original = ReadAll(source->clip), donor = ReadAll(source->donor);
  ASSERT_FALSE(original.empty()) << source->clip;
  for (uint64_t seed = first_seed; seed < first_seed + per_clip; ++seed) {
    Mutant mutant;
    mutant.path = (folder / (std::to_string(seed) + source->extension)).string();
    std::ofstream(mutant.path, std::ios::binary) << Mutate(original, donor, seed, &mutant.what);
    mutant.what = "seed " + std::to_string(seed) + " of " + source->clip + ": " + mutant.what;
    mutants.push_back(mutant);
  }

  // the clips last 0.4 s; what a damaged one shows, if anything, is a
  // decoder's to say
  auto row = [](const Mutant& mutant) {
    Case c = {{mutant.path}};
    c.leeway = Leeway::kTheirWordsAfter;
    c.within = milliseconds(20000);
    return c;
  };
  std::vector<Case> rows;
  for (const Mutant& mutant : mutants) rows.push_back(row(mutant));
  std::vector<PlayerRun> runs = RunPlayers(Target::kNone, rows, static_cast<int>(jobs));

  const char* keep = getenv("TOLVENIK_KEEP");
  fs::path kept = keep && *keep ? fs::path(keep) : fs::path(clips.folder).parent_path() / "tolvenik-kept";
  int failed = 0;
  for (size_t i = 0; i < mutants.size(); ++i) {
    int before = testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    {
      SCOPED_TRACE(mutants[i].what);
      Expect(Target::kNone, row(mutants[i]), runs[i]);
    }
    if (testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == before) {
      fs::remove(mutants[i].path);
      continue;
    }
    ++failed;
    fs::create_directories(kept);
    fs::path copy = kept / fs::path(mutants[i].path).filename();
    fs::copy_file(mutants[i].path, copy, fs::copy_options::overwrite_existing);
    ADD_FAILURE() << mutants[i].what << " kept as " << copy.string();
  }
  std::cout << "played " << mutants.size() << " damaged files, " << failed << " failed\n";
}

INSTANTIATE_TEST_SUITE_P(Clips, MutatedClips, testing::Values(".ogg", ".mkv", ".avi"),
                         [](const testing::TestParamInfo<const char*>& param_info) {
                           return std::string(param_info.param + 1);
                         });

}  // namespace
