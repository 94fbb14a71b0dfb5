#include "linux/graph/decoder_threads.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// False when the file cannot be written: the kernel's files refuse on flush.
bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return bool(out);
}

TEST(DecoderThreads, AsManyAsRealTimeNeedsAndNoMoreThanTheProcessorsAllow) {
  const struct {
    int width, height, fps_n, fps_d, cpus;
    int threads;
  } cases[] = {
      {640, 360, 25, 1, 15, 1},   {1280, 720, 30000, 1001, 15, 1},
      {1280, 720, 60, 1, 15, 1},  {1920, 1080, 30, 1, 15, 1},
      {1920, 1080, 60, 1, 2, 2},  // a light load no more: a second thread
      {1920, 1080, 60, 1, 15, 2}, {1920, 1080, 120, 1, 15, 2},
      {2560, 1440, 60, 1, 15, 2}, {3840, 2160, 30, 1, 2, 2},
      {3840, 2160, 30, 1, 15, 2},  // more processors buy no more threads
      {3840, 2160, 30, 1, 1, 1},  {3840, 2160, 60, 1, 4, 4},
      {3840, 2160, 60, 1, 2, 2},  {7680, 4320, 60, 1, 15, 14},
      {3840, 2160, 0, 1, 15, 2},                              // variable rate: as at 30 a second
      {3840, 2160, 30, 0, 15, 2}, {1920, 1080, 60, 1, 0, 1},  // no usable processor known
      {1920, 1080, 60, 1, 1, 1},  {0, 0, 30, 1, 15, 1},
      {-1, 1080, 30, 1, 15, 1},   {65535, 65535, 1000, 1, 15, 15},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecoderThreads(c.width, c.height, c.fps_n, c.fps_d, c.cpus), c.threads)
        << c.width << "x" << c.height << "@" << c.fps_n << "/" << c.fps_d << " on " << c.cpus;
}

// A folder of fake cgroup hierarchies, removed with everything in it.
class FakeCgroups : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tolvenik-cgroups-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  // Writes `text` to `file` under the root, making its folders.
  void Write(const std::string& file, const std::string& text) {
    std::string path = root_ + "/" + file;
    std::system(("mkdir -p '" + path.substr(0, path.find_last_of('/')) + "'").c_str());
    ASSERT_TRUE(WriteText(path, text)) << path;
  }

  // A mountinfo line for a hierarchy mounted at `mount` under the root.
  std::string Mount(const std::string& root, const std::string& mount, const std::string& type,
                    const std::string& super) {
    return "33 32 0:30 " + root + " " + root_ + "/" + mount + " rw,relatime shared:9 - " + type + " " + type + " " +
           super + "\n";
  }

  std::string root_;
};

TEST_F(FakeCgroups, CgroupV2QuotaIsRoundedUpAndTheTightestOnTheWayUpCounts) {
  std::string mounts = Mount("/", "v2", "cgroup2", "rw");
  Write("v2/cpu.max", "max 100000\n");
  Write("v2/work/cpu.max", "250000 100000\n");
  Write("v2/work/player/cpu.max", "max 100000\n");
  EXPECT_EQ(QuotaCpus("0::/work/player\n", mounts), 3);

  Write("v2/work/player/cpu.max", "50000 100000\n");
  EXPECT_EQ(QuotaCpus("0::/work/player\n", mounts), 1);

  Write("v2/work/cpu.max", "max 100000\n");
  Write("v2/work/player/cpu.max", "max 100000\n");
  EXPECT_EQ(QuotaCpus("0::/work/player\n", mounts), std::nullopt);
}

TEST_F(FakeCgroups, CgroupV1QuotaFromTheHierarchyThatHasTheCpuController) {
  std::string mounts = Mount("/", "cpuacct", "cgroup", "rw,cpuacct") + Mount("/", "cpu", "cgroup", "rw,cpu") +
                       Mount("/", "unified", "cgroup2", "rw");
  Write("cpuacct/cpu.cfs_quota_us", "100000\n");
  Write("cpuacct/cpu.cfs_period_us", "100000\n");
  Write("cpu/cpu.cfs_quota_us", "-1\n");
  Write("cpu/cpu.cfs_period_us", "100000\n");
  Write("cpu/jobs/cpu.cfs_quota_us", "150000\n");
  Write("cpu/jobs/cpu.cfs_period_us", "100000\n");
  // a hybrid system: cgroup v2 is mounted too, without the cpu controller
  std::string cgroup = "3:cpuacct:/jobs\n2:cpu:/jobs\n0::/jobs\n";
  EXPECT_EQ(QuotaCpus(cgroup, mounts), 2);

  Write("cpu/jobs/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(QuotaCpus(cgroup, mounts), std::nullopt);
}

TEST_F(FakeCgroups, CombinedControllersAndAMountOfOnlyOurOwnCgroup) {
  // as in a container: only its own cgroup is mounted, at the mount's root
  std::string mounts = Mount("/docker/abc", "cpu,cpuacct", "cgroup", "rw,cpu,cpuacct");
  Write("cpu,cpuacct/cpu.cfs_quota_us", "400000\n");
  Write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(QuotaCpus("4:cpu,cpuacct:/docker/abc\n", mounts), 4);
}

TEST_F(FakeCgroups, NoQuotaWhenTheFilesAreMissingOrNotNumbers) {
  std::string v2 = Mount("/", "v2", "cgroup2", "rw");
  EXPECT_EQ(QuotaCpus("0::/\n", v2), std::nullopt);
  Write("v2/cpu.max", "lots 100000\n");
  EXPECT_EQ(QuotaCpus("0::/\n", v2), std::nullopt);
  Write("v2/cpu.max", "100000 0\n");
  EXPECT_EQ(QuotaCpus("0::/\n", v2), std::nullopt);
  Write("v2/cpu.max", "100000 100000\n");
  EXPECT_EQ(QuotaCpus("", v2), std::nullopt);
  EXPECT_EQ(QuotaCpus("0::/\n", ""), std::nullopt);
  EXPECT_EQ(QuotaCpus("garbage\n", "garbage\n"), std::nullopt);
  EXPECT_EQ(QuotaCpus("0::/\n", v2), 1);
}

// UsableCpus in a child process restricted to `count` of this process's
// processors; -1 when the restriction could not be made.
int UsableCpusWithin(int count) {
  pid_t child = fork();
  if (child == 0) {
    cpu_set_t ours, fewer;
    CPU_ZERO(&fewer);
    if (sched_getaffinity(0, sizeof ours, &ours) != 0) _exit(255);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
      if (CPU_ISSET(cpu, &ours)) {
        CPU_SET(cpu, &fewer);
        ++taken;
      }
    if (CPU_COUNT(&fewer) != count || sched_setaffinity(0, sizeof fewer, &fewer) != 0) _exit(255);
    _exit(UsableCpus());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

TEST(UsableCpus, FollowsTheAffinityMask) {
  EXPECT_EQ(UsableCpusWithin(1), 1);
  cpu_set_t ours;
  ASSERT_EQ(sched_getaffinity(0, sizeof ours, &ours), 0);
  if (CPU_COUNT(&ours) < 2) GTEST_SKIP() << "one processor only";
  std::ifstream cgroup("/proc/self/cgroup"), mountinfo("/proc/self/mountinfo");
  std::string cgroup_text{std::istreambuf_iterator<char>(cgroup), {}};
  std::string mountinfo_text{std::istreambuf_iterator<char>(mountinfo), {}};
  int quota = QuotaCpus(cgroup_text, mountinfo_text).value_or(2);
  EXPECT_EQ(UsableCpusWithin(2), std::min(2, quota));
}

// A real quota: a cgroup v1 CPU hierarchy of our own making, where the
// machine has one that root may write (cgroup v2 would need the controller
// enabled for children of a cgroup this test does not own).
TEST(UsableCpus, FollowsARealCpuQuota) {
  const std::string folder = "/sys/fs/cgroup/cpu/tolvenik-test-" + std::to_string(getpid());
  struct stat info;
  if (stat("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", &info) != 0 || mkdir(folder.c_str(), 0755) != 0)
    GTEST_SKIP() << "no writable cgroup v1 CPU hierarchy";
  bool quota_set =
      WriteText(folder + "/cpu.cfs_period_us", "100000\n") && WriteText(folder + "/cpu.cfs_quota_us", "100000\n");
  int usable = -1;
  pid_t child = quota_set ? fork() : -1;
  if (child == 0) {
    bool moved = WriteText(folder + "/cgroup.procs", std::to_string(getpid()) + "\n");
    _exit(moved ? UsableCpus() : 255);
  }
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) usable = WEXITSTATUS(status);
  rmdir(folder.c_str());
  ASSERT_TRUE(quota_set);
  EXPECT_EQ(usable, 1);
}

}  // namespace
