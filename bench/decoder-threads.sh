#!/bin/bash
# How many H.264 decoder threads keep real time, and what each costs in
# memory: decodes the bench's 1080p60 and 2160p30 clips, and the same
# pictures of noise at 10 and 20 Mbit/s (the bit rates of movies of real
# scenes; the bench's test pattern needs a tenth of that), with
# `avdec_h264 max-threads=N` into a fake sink, on 2 and on 4 cores, and
# prints a markdown table of medians.
#
#   bench/decoder-threads.sh [--runs N] [--first-core K] [--nice N] [--work DIR]
#
# --runs N        runs per case (default 3)
# --first-core K  the cores used are K, K+1, ... (default 0): pick quiet ones
#                 on a shared machine
# --nice N        run at this niceness (as bench/run.sh --nice; default 0)
# --work DIR      where bench/run.sh made its clips (default: build/bench)
#
# Two figures per case. "as fast as it can" decodes with sync=false: the
# clip's length over the wall time is the decoder's margin over real time
# (below 1 it cannot keep up). "in real time" decodes with sync=true: a wall
# time above the clip's length is lateness that a player would have shown as
# dropped frames. Peak RSS and CPU are GNU time's.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
runs=3
first=0
niceness=0
work="$here/build/bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --first-core) first=$2; shift 2 ;;
    --nice) niceness=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--first-core K] [--nice N] [--work DIR]" >&2; exit 2 ;;
  esac
done
clips="$work/clips"
for clip in h264-1920x1080p60.mp4 h264-3840x2160p30.mp4; do
  [ -s "$clips/$clip" ] || { echo "no $clips/$clip: run bench/run.sh --clips 1080p60,2160p30 once first" >&2; exit 1; }
done
# noise at the bit rates of real scenes, 3 s each; over so short a clip
# x264 reaches about 10 and 20 Mbit/s for these targets (ffprobe)
make_noise() {  # file width height fps kbit/s
  [ -s "$1" ] && return
  echo "making $1" >&2
  gst-launch-1.0 -q videotestsrc num-buffers=$((3 * $4)) pattern=snow \
    ! video/x-raw,format=I420,width=$2,height=$3,framerate=$4/1 \
    ! x264enc speed-preset=veryfast bitrate=$5 ! mp4mux ! filesink location="$1" >&2
}
make_noise "$clips/h264-1920x1080p60-noise.mp4" 1920 1080 60 12000
make_noise "$clips/h264-3840x2160p30-noise.mp4" 3840 2160 30 30000

median() { sort -g | awk '{ a[NR] = $1 } END { print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

echo "| cores | clip | threads | as fast as it can: wall s | x real time | in real time: wall s | late s | CPU s | peak RSS MiB |"
echo "| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
for cores in 2 4; do
  cpus="$first-$((first + cores - 1))"
  for clip in h264-1920x1080p60.mp4:10 h264-3840x2160p30.mp4:6 h264-1920x1080p60-noise.mp4:3 \
      h264-3840x2160p30-noise.mp4:3; do
    name=${clip%:*} seconds=${clip#*:}
    for threads in 1 2 3 4 9; do
      fast=() slow=() cpu=() rss=()
      for _ in $(seq "$runs"); do
        for sync in false true; do
          /usr/bin/time -f '%e %U %S %M' -o "$work/threads.time" nice -n "$niceness" taskset -c "$cpus" \
            gst-launch-1.0 -q filesrc location="$clips/$name" ! qtdemux ! h264parse \
            ! avdec_h264 max-threads="$threads" ! fakesink sync="$sync" >/dev/null 2>&1
          read -r wall user sys kib < <(tail -n 1 "$work/threads.time")
          if [ "$sync" = false ]; then fast+=("$wall"); else
            slow+=("$wall"); cpu+=("$(echo "$user + $sys" | bc)"); rss+=("$((kib / 1024))"); fi
        done
      done
      f=$(printf '%s\n' "${fast[@]}" | median)
      s=$(printf '%s\n' "${slow[@]}" | median)
      printf '| %d | %s | %d | %.2f | %.2f | %.2f | %.2f | %.2f | %d |\n' "$cores" "$name" "$threads" \
        "$f" "$(echo "$seconds / $f" | bc -l)" "$s" "$(echo "$s - $seconds" | bc -l)" \
        "$(printf '%s\n' "${cpu[@]}" | median)" "$(printf '%s\n' "${rss[@]}" | median)"
    done
  done
done
echo
echo "Cores $first-$((first + 3)) (2 cores: $first-$((first + 1))); nice $niceness; $runs runs each; $(date -u +%Y-%m-%d)."
