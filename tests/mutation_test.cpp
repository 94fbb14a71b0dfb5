// Damaged clips played by the built player with no display: none may crash,
// outlast its bound or end with a status other than 0.
// TOLVENIK_MUTANTS sets how many are made of each clip (100; more for local
// runs), TOLVENIK_MUTATION_SEED the first seed, TOLVENIK_MUTATION_JOBS how
// many play at once. A crash inside the platform's own decoders counts
// too: seed 2413 of the Matroska clip recurses without end in GStreamer's
// Theora decoder, as it does under gst-launch-1.0.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/mutate.h"
#include "tests/player_run.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint64_t Setting(const char* name, uint64_t fallback) {
  const char* value = getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

uint64_t Fnv1a(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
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
  // the corpus must be the same on every machine and with every library
  EXPECT_EQ(Fnv1a(Mutate(original, donor, 42)), 0xa2beb8a1adc45c58ull);
}

struct Mutant {
  std::string path;
  std::string what;
};

struct Outcome {
  Mutant mutant;
  ChildResult result;
};

TEST(MutatedClips, NoneCrashesHangsOrFails) {
  const Clips& clips = TestClips();
  const uint64_t per_clip = Setting("TOLVENIK_MUTANTS", 100);
  const uint64_t first_seed = Setting("TOLVENIK_MUTATION_SEED", 1);
  const unsigned jobs = static_cast<unsigned>(Setting("TOLVENIK_MUTATION_JOBS", 6));
  const milliseconds bound(20000);  // the clips last 0.4 s

  fs::path folder = fs::path(clips.folder) / "mutants";
  fs::create_directories(folder);
  const struct {
    std::string clip, donor, extension;
  } sources[] = {
      {clips.short_ogg, clips.short_mkv, ".ogg"},
      {clips.short_mkv, clips.short_avi, ".mkv"},
      {clips.short_avi, clips.short_ogg, ".avi"},
  };
  std::vector<Mutant> mutants;
  for (const auto& source : sources) {
    std::string original = ReadAll(source.clip), donor = ReadAll(source.donor);
    ASSERT_FALSE(original.empty()) << source.clip;
    for (uint64_t seed = first_seed; seed < first_seed + per_clip; ++seed) {
      Mutant mutant;
      mutant.path = (folder / (std::to_string(seed) + source.extension)).string();
      std::ofstream(mutant.path, std::ios::binary) << Mutate(original, donor, seed, &mutant.what);
      mutant.what = "seed " + std::to_string(seed) + " of " + source.clip + ": " + mutant.what;
      mutants.push_back(mutant);
    }
  }

  std::vector<Outcome> outcomes(mutants.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < mutants.size();) {
      Play play = {{mutants[i].path}};
      play.limit = bound;
      outcomes[i] = {mutants[i], RunPlayer(Screen::kNone, play).result};
    }
  };
  std::vector<std::thread> workers;
  for (unsigned j = 0; j < std::max(jobs, 1u); ++j) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();

  int failed = 0;
  for (const Outcome& outcome : outcomes) {
    const ChildResult& result = outcome.result;
    bool ok = !result.timed_out && result.status == 0 &&
              result.err.compare(0, FileLine(outcome.mutant.path).size(), FileLine(outcome.mutant.path)) == 0;
    if (ok) {
      fs::remove(outcome.mutant.path);
      continue;
    }
    ++failed;
    ADD_FAILURE() << outcome.mutant.what << " (kept as " << outcome.mutant.path << ")\n"
                  << (result.timed_out ? "still playing after " + std::to_string(bound.count()) + " ms"
                                       : "status " + std::to_string(result.status))
                  << "\n"
                  << result.err.substr(0, 2000);
  }
  std::cout << "played " << outcomes.size() << " damaged files, " << failed << " failed\n";
}

}  // namespace
