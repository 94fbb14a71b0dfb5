#!/bin/bash
# What decoding AV1 costs: libdav1d's own command-line decoder against
# GStreamer's libaom decoder (av1dec) on the same 1080p clip, then the
# player itself on that clip in an Xvfb of its own, without sound. Prints
# CPU seconds (user + sys) and peak RSS, medians of the runs, each figure
# on a line of its own. Not a test: run it by hand.
#
#   bench/av1.sh [--runs N] [--cores N] [--player PATH]... [--work DIR]
#
# --runs N       timed runs of each (default 5), after one untimed warm-up
# --cores N      everything on cores 0..N-1 (taskset), as on an N-core
#                machine (default 2); the X server too
# --player PATH  a Tolvenik to measure (default build/Tolvenik); given more
#                than once, each is measured, e.g. a build before a change
# --work DIR     where the clip goes (default ${TMPDIR:-/tmp}/tolvenik-av1)
#
# Needs dav1d, gst-launch-1.0 with av1dec (gstreamer1.0-plugins-bad),
# ffmpeg with libsvtav1, Xvfb and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
cores=2
players=()
work=${TMPDIR:-/tmp}/tolvenik-av1
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --player) players+=("$2"); shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--cores N] [--player PATH]... [--work DIR]" >&2; exit 2 ;;
  esac
done
[ ${#players[@]} -gt 0 ] || players=(build/Tolvenik)
mkdir -p "$work"
clip=$work/av1-1920x1080p30.mkv
raw=$work/av1-1920x1080p30.ivf
if [ ! -s "$clip" ]; then
  # 10 s of noise over the test pattern at about 6 Mbit/s: a real bit rate
  # for 1080p AV1, where the pattern alone would encode to a tenth of it
  ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 10 \
    -vf noise=alls=12:allf=t+u -c:v libsvtav1 -preset 10 -b:v 6M -pix_fmt yuv420p -y "$clip.part.mkv"
  mv "$clip.part.mkv" "$clip"
fi
# dav1d's own decoder reads IVF, not Matroska
[ -s "$raw" ] || ffmpeg -hide_banner -loglevel error -i "$clip" -c copy -y "$raw"

on_cores=(taskset -c "0-$((cores - 1))")
xvfb=""
cleanup() { [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true; }
trap cleanup EXIT INT TERM
fifo=$work/displayfd
rm -f "$fifo" && mkfifo "$fifo"
"${on_cores[@]}" Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
read -r number <"$fifo"
rm -f "$fifo"
printf 'pcm.!default { type hw card 63 }\n' >"$work/no-sound.conf"

# Runs the command `runs` times after a warm-up; prints the median CPU
# seconds and peak RSS in MiB.
measure() {
  local label=$1
  shift
  local cpu=() rss=()
  "$@" >/dev/null 2>&1 || { echo "$label: failed: $*" >&2; return 1; }
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >/dev/null 2>&1
    read -r user sys kib <"$work/time"
    cpu+=("$(echo "$user + $sys" | bc)")
    rss+=("$(echo "scale=1; $kib / 1024" | bc)")
  done
  median() { printf '%s\n' "$@" | sort -n | sed -n "$(((${#@} + 1) / 2))p"; }
  printf '%-40s CPU %6s s  peak RSS %7s MiB  (CPU of each run: %s)\n' "$label" \
    "$(median "${cpu[@]}")" "$(median "${rss[@]}")" "${cpu[*]}"
}

measure "dav1d, $cores threads" "${on_cores[@]}" dav1d --threads "$cores" -q -i "$raw" -o /dev/null --muxer null
measure "gst-launch av1dec" "${on_cores[@]}" gst-launch-1.0 -q filesrc location="$clip" ! matroskademux ! \
  av1parse ! av1dec ! fakesink
for player in "${players[@]}"; do
  measure "$player" "${on_cores[@]}" env DISPLAY=":$number" WAYLAND_DISPLAY= PULSE_SERVER= XDG_RUNTIME_DIR= \
    ALSA_CONFIG_PATH="$work/no-sound.conf" LC_ALL=C.UTF-8 "$player" "$clip"
done
