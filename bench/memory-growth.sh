#!/bin/bash
# Where a long play's memory goes: plays a generated 640x360 H.264 + AAC
# clip of seven minutes for a while and samples the process's anonymous
# memory and RSS (/proc/PID/smaps_rollup) every 10 s, then prints the
# samples and how fast each grew in the first two minutes and after them.
# Not a test: run it by hand, several at once to compare.
#
#   bench/memory-growth.sh [--seconds N] [--x] [--mkv] [--label NAME] [-- COMMAND...]
#
# --seconds N  how long to sample (default 300)
# --mkv        the same streams in Matroska rather than MP4
# --x          give the command an Xvfb of its own (default: no display)
# --label NAME what the printed lines start with
# COMMAND      what plays the clip, which is appended to it as its last
#              argument (default: build/Tolvenik); environment can be put
#              in front with env, e.g. -- env MALLOC_ARENA_MAX=1 build/Tolvenik
#
# No sound server is used: sound goes to a fake sink that keeps real time.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=300
screen=none
container=mp4
label=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --x) screen=x; shift ;;
    --mkv) container=mkv; shift ;;
    --label) label=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--seconds N] [--x] [--mkv] [--label NAME] [-- COMMAND...]" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || set -- build/Tolvenik
[ -n "$label" ] || label="$* (display: $screen, $container)"
cache=${TMPDIR:-/tmp}/tolvenik-memory
clip=$cache/h264-640x360-7min.mp4
interval=10
mkdir -p "$cache"
if [ ! -s "$clip" ]; then
  ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 420 -ac 2 \
    -c:v libx264 -preset veryfast -b:v 800k -c:a aac -b:a 128k -y "$clip.part.mp4"
  mv "$clip.part.mp4" "$clip"
fi
if [ "$container" = mkv ]; then
  [ -s "${clip%.mp4}.mkv" ] || ffmpeg -hide_banner -loglevel error -i "$clip" -c copy -y "${clip%.mp4}.mkv"
  clip=${clip%.mp4}.mkv
fi

xvfb=""
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
display=""
if [ "$screen" = x ]; then
  fifo=$(mktemp -u "$cache/displayfd.XXXXXX")
  mkfifo "$fifo"
  Xvfb -displayfd 3 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb=$!
  read -r number <"$fifo"
  rm -f "$fifo"
  display=":$number"
fi

printf 'pcm.!default { type hw card 63 }\n' >"$cache/no-sound.conf"
env DISPLAY="$display" WAYLAND_DISPLAY= PULSE_SERVER= XDG_RUNTIME_DIR= LC_ALL=C.UTF-8 \
  ALSA_CONFIG_PATH="$cache/no-sound.conf" "$@" "$clip" >/dev/null 2>&1 &
pid=$!

field() { awk -v name="$1:" '$1 == name { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || true; }
samples=()
for ((second = interval; second <= seconds; second += interval)); do
  sleep "$interval"
  anon=$(field Anonymous)
  [ -n "$anon" ] || { echo "$label: ended after $second s" >&2; exit 1; }
  samples+=("$second $anon $(field Rss)")
done

echo "$label: second, anonymous KiB, RSS KiB"
printf '  %s\n' "${samples[@]}"
printf '%s\n' "${samples[@]}" | awk -v label="$label" '
  { t[NR] = $1; a[NR] = $2 }
  END {
    for (i = 1; i <= NR; i++) if (t[i] == 120) two = i
    if (two) printf "%s: anonymous %d KiB at %d s, %d at 120 s, %d at %d s; %.2f KiB/s before 120 s, %.2f after\n",
      label, a[1], t[1], a[two], a[NR], t[NR], (a[two] - a[1]) / (120 - t[1]), (a[NR] - a[two]) / (t[NR] - 120)
  }'
