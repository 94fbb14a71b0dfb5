#!/bin/bash
# What converting decoded pictures to the X window's format costs, each way
# GStreamer can do it here: the decoder alone, then the decoder followed by
# each converter chain, as fast as it can (fakesink sync=false); the
# conversion's cost is the chain's CPU less the decoder's alone. Prints a
# markdown table of medians on stdout.
#
#   bench/conversion.sh [--runs N] [--cores N] [--first-core K] [--nice N]
#                       [--work DIR]
#
# The clips are run.sh's real-bit-rate ones (made by it in DIR/clips):
# 1080p60 converted at its own size to BGRx, as ximagesink takes it on a
# 24-bit screen, and 2160p30 brought to 1920x1080 BGRx, the bench's screen.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
runs=3
cores=2
first_core=0
niceness=0
work="$here/build/bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --first-core) first_core=$2; shift 2 ;;
    --nice) niceness=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--cores N] [--first-core K] [--nice N] [--work DIR]" >&2; exit 2 ;;
  esac
done
clips="$work/clips"
for clip in h264-1920x1080p60-10M.mp4 h264-3840x2160p30-30M.mp4; do
  [ -s "$clips/$clip" ] || { echo "no $clips/$clip: run bench/run.sh --clips 1080p60,2160p30 first" >&2; exit 2; }
done
pin=(nice -n "$niceness" taskset -c "$first_core-$((first_core + cores - 1))")

bgrx="video/x-raw,format=BGRx"
window="video/x-raw,width=1920,height=1080"
# name, clip, chain after the decoder
cases=(
  "decoder alone|1080p60||"
  "videoconvert|1080p60|videoconvert ! $bgrx"
  "videoconvert dither=none|1080p60|videoconvert dither=none ! $bgrx"
  "videoconvert dither=none chroma-mode=none|1080p60|videoconvert dither=none chroma-mode=none ! $bgrx"
  "videoconvert n-threads=2|1080p60|videoconvert n-threads=2 ! $bgrx"
  "videoconvert dither=none n-threads=2|1080p60|videoconvert dither=none n-threads=2 ! $bgrx"
  "videoconvert matrix-mode=none (wrong colours)|1080p60|videoconvert matrix-mode=none dither=none ! $bgrx"
  "videoconvertscale|1080p60|videoconvertscale ! $bgrx"
  "decoder alone|2160p30||"
  "videoconvert ! videoscale (playbin's order)|2160p30|videoconvert ! $bgrx ! videoscale ! $window"
  "videoscale ! videoconvert|2160p30|videoscale ! $window ! videoconvert ! $bgrx"
  "videoscale ! videoconvert dither=none|2160p30|videoscale ! $window ! videoconvert dither=none ! $bgrx"
  "videoscale ! videoconvert dither=none n-threads=2|2160p30|videoscale ! $window ! videoconvert dither=none n-threads=2 ! $bgrx"
  "videoscale n-threads=2 ! videoconvert dither=none n-threads=2|2160p30|videoscale n-threads=2 ! $window ! videoconvert dither=none n-threads=2 ! $bgrx"
  "videoconvertscale|2160p30|videoconvertscale ! $window,format=BGRx"
)
declare -A file=([1080p60]=h264-1920x1080p60-10M.mp4 [2160p30]=h264-3840x2160p30-30M.mp4)

raw=$(mktemp)
trap 'rm -f "$raw"' EXIT
for run in $(seq "$runs"); do
  for entry in "${cases[@]}"; do
    IFS='|' read -r name clip chain <<<"$entry"
    pipeline="filesrc location=$clips/${file[$clip]} ! qtdemux ! h264parse ! avdec_h264 max-threads=2"
    [ -n "$chain" ] && pipeline="$pipeline ! $chain"
    # shellcheck disable=SC2086
    /usr/bin/time -f '%e %U %S %M' -o "$work/conversion.time" "${pin[@]}" \
      gst-launch-1.0 -q $pipeline ! fakesink sync=false >/dev/null 2>&1
    read -r wall user sys rss < <(tail -n 1 "$work/conversion.time")
    printf '%s\t%s\t%s\t%s\t%s\n' "$clip" "$name" "$wall" "$(echo "$user + $sys" | bc)" "$rss" >>"$raw"
  done
done

echo "$runs runs each on cores $first_core-$((first_core + cores - 1)), nice $niceness; $(date -u +%Y-%m-%d)."
echo
awk -F'\t' '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    key = $1 SUBSEP $2
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    w[key] = w[key] " " $3; c[key] = c[key] " " $4; r[key] = r[key] " " ($5 / 1024)
  }
  END {
    print "| clip | after the decoder | wall s | CPU s | of which conversion s | peak RSS MiB |"
    print "| --- | --- | ---: | ---: | ---: | ---: |"
    for (i = 1; i <= n; i++) {
      split(order[i], k, SUBSEP)
      cpu = median(c[order[i]])
      if (k[2] == "decoder alone") base = cpu
      printf "| %s | %s | %.2f | %.2f | %s | %.0f |\n", k[1], k[2], median(w[order[i]]), cpu,
        k[2] == "decoder alone" ? "-" : sprintf("%.2f", cpu - base), median(r[order[i]])
    }
  }' "$raw"
