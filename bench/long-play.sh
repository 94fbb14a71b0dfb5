#!/bin/sh
# Plays a generated one-hour clip for a few minutes and samples the
# player's peak RSS every second; reports how much it grew after the first
# 10 s, and fails when that is 2 MiB or more. Not a test: run it by hand.
#   bench/long-play.sh [seconds] [x]    (180 s, no display; x: a private Xvfb)
# Needs the player built (./build.sh test or build); the clip is made once.
set -eu
cd "$(dirname "$0")/.."

seconds=${1:-180}
screen=${2:-none}
player=${TOLVENIK_PLAYER:-build/Tolvenik}
cache=${TMPDIR:-/tmp}/tolvenik-long-play
clip=$cache/hour.ogg
limit_kib=2048

[ -x "$player" ] || { echo "no player at $player: build it first" >&2; exit 2; }
mkdir -p "$cache"
if [ ! -s "$clip" ]; then
  echo "making a one-hour clip in $clip (about half a minute)"
  # 5 frames a second of 160x120 and 8 kHz mono sound: small and quick to
  # make, yet every part of the pipeline runs for the whole hour
  gst-launch-1.0 -q oggmux name=mux ! filesink location="$clip.part" \
    videotestsrc num-buffers=18000 pattern=ball ! video/x-raw,width=160,height=120,framerate=5/1 ! \
    theoraenc ! queue ! mux. \
    audiotestsrc wave=sine volume=0.1 num-buffers=28125 samplesperbuffer=1024 ! \
    audio/x-raw,rate=8000,channels=1 ! vorbisenc ! queue ! mux.
  mv "$clip.part" "$clip"
fi

xvfb=""
cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

display=""
if [ "$screen" = x ]; then
  fifo=$cache/displayfd
  rm -f "$fifo" && mkfifo "$fifo"
  Xvfb -displayfd 3 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb=$!
  read -r number <"$fifo"
  rm -f "$fifo"
  display=":$number"
fi

printf 'pcm.!default { type hw card 63 }\n' >"$cache/no-sound.conf"
env DISPLAY="$display" WAYLAND_DISPLAY= PULSE_SERVER= XDG_RUNTIME_DIR= LC_ALL=C.UTF-8 \
  ALSA_CONFIG_PATH="$cache/no-sound.conf" "$player" "$clip" 2>"$cache/stderr-$$" &
pid=$!

peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true; }

echo "playing $clip for $seconds s (display: ${display:-none}); peak RSS each second:"
baseline=""
second=0
samples=$cache/samples-$$
: >"$samples"
while [ "$second" -lt "$seconds" ]; do
  sleep 1
  second=$((second + 1))
  peak=$(peak_kib)
  if [ -z "$peak" ]; then
    echo "the player ended after $second s:" >&2
    cat "$cache/stderr-$$" >&2
    exit 1
  fi
  echo "$second $peak" >>"$samples"
  [ "$second" -eq 10 ] && baseline=$peak
  [ $((second % 30)) -eq 0 ] && echo "  ${second} s: ${peak} KiB"
done
final=$(peak_kib)
kill "$pid" && wait "$pid" 2>/dev/null || true
pid=""

growth=$((final - baseline))
echo "peak RSS at 10 s: $baseline KiB; at $seconds s: $final KiB; growth: $growth KiB (limit $limit_kib KiB)"
echo "samples (second, KiB) in $samples"
[ "$growth" -lt "$limit_kib" ]
