// How many threads a video decoder is given, and how many processors this
// process may really use.
#pragma once

#include <optional>
#include <string>

typedef struct _GstElement GstElement;

// The threads for decoding `width` x `height` pictures at `fps_n`/`fps_d`
// frames a second on `cpus` usable processors: as many as that many pixels
// a second need to keep real time with room to spare, and never more than
// `cpus`; one alone only for a light load. Each frame thread holds pictures
// of its own, so one more than that is memory for nothing. A frame rate that is unknown or variable (either part
// not positive) counts as 30 a second. Always at least 1.
int DecoderThreads(int width, int height, int fps_n, int fps_d, int cpus);

// The processors this process may run on: those in its affinity mask, or
// fewer when its cgroup's CPU quota gives less time than that, rounded up.
// At least 1; the processors online when the mask cannot be read.
int UsableCpus();

// The processors' worth of time that the CPU quota of this process's cgroup
// and of each cgroup above it allow, rounded up; none when there is no
// quota or it cannot be read. `cgroup` is the text of /proc/self/cgroup and
// `mountinfo` that of /proc/self/mountinfo: the quota files are read where
// those say the cgroup hierarchies are mounted (cgroup v2's cpu.max, v1's
// cpu.cfs_quota_us and cpu.cfs_period_us).
std::optional<int> QuotaCpus(const std::string& cgroup, const std::string& mountinfo);

// For playbin's "element-setup": gives a decoder as many threads as its
// pictures need, rather than one a core, and has libav's decode into
// pictures of their own (one pool, not two held at once at the start).
void LimitDecoderThreads(GstElement* element);
