#!/bin/bash
# Start-up to exit of one or more builds of the player, run in turn so that
# the machine's load falls on each alike, with no display: a missing file,
# sample/sample.ogg and a 2 s clip of sound alone. Prints, per player and
# input, the median and the 10th and 90th percentiles of wall time in ms.
#
#   bench/startup.sh [--runs N] [--sound-server] PLAYER...
#
# --runs N         timed runs per player and input (default 50), after one
#                  untimed warm-up run each
# --sound-server   with a PulseAudio server of its own (null sink), found
#                  through XDG_RUNTIME_DIR; without, no server is reachable
#
# Needs pulseaudio for --sound-server, and gst-launch-1.0 to make the clip.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
runs=50
server=0
players=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --sound-server) server=1; shift ;;
    -*) echo "usage: $0 [--runs N] [--sound-server] PLAYER..." >&2; exit 2 ;;
    *) players+=("$(realpath "$1")"); shift ;;
  esac
done
[ ${#players[@]} -gt 0 ] || { echo "usage: $0 [--runs N] [--sound-server] PLAYER..." >&2; exit 2; }

work=$(mktemp -d /tmp/tolvenik-startup-XXXXXX)
chmod 700 "$work"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  # without XDG_RUNTIME_DIR, libpulse links a runtime folder in /tmp from the home
  for link in "$work"/home/.config/pulse/*-runtime; do
    [ -L "$link" ] && rm -rf "$(readlink "$link")"
  done
  rm -rf "$work"
}
trap cleanup EXIT

gst-launch-1.0 -q audiotestsrc num-buffers=63 wave=sine volume=0.1 ! audio/x-raw,rate=32000,channels=1 \
  ! vorbisenc ! oggmux ! filesink location="$work/sound.ogg"

unset DISPLAY WAYLAND_DISPLAY PULSE_SERVER PULSE_RUNTIME_PATH XDG_RUNTIME_DIR SSH_CONNECTION
mkdir -m 700 "$work/home"
export XDG_CACHE_HOME=${XDG_CACHE_HOME:-$HOME/.cache}
export HOME=$work/home
if [ $server = 1 ]; then
  mkdir -m 700 "$work/run"
  XDG_RUNTIME_DIR=$work/run PULSE_RUNTIME_PATH=$work/run/pulse pulseaudio -n --daemonize=no --system=false \
    --exit-idle-time=-1 --disallow-exit --use-pid-file=false -L module-native-protocol-unix \
    -L 'module-null-sink sink_name=out' >/dev/null 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do [ -S "$work/run/pulse/native" ] && break; sleep 0.1; done
  export XDG_RUNTIME_DIR=$work/run
fi

inputs=("$work/missing.ogg" "$here/sample/sample.ogg" "$work/sound.ogg")
for input in "${inputs[@]}"; do
  for p in "${!players[@]}"; do "${players[$p]}" "$input" >/dev/null 2>&1; done
  for run in $(seq "$runs"); do
    for p in "${!players[@]}"; do
      start=$(date +%s%N)
      "${players[$p]}" "$input" >/dev/null 2>&1
      end=$(date +%s%N)
      echo $(( (end - start) / 1000 )) >> "$work/times-$p-$(basename "$input")"
    done
  done
done

mode="no sound server"
[ $server = 1 ] && mode="a sound server through XDG_RUNTIME_DIR"
echo "Start-up to exit, no display, $mode; $runs runs each, ms (median, p10, p90):"
echo
echo "| input | player | median | p10 | p90 |"
echo "| --- | --- | ---: | ---: | ---: |"
for input in "${inputs[@]}"; do
  for p in "${!players[@]}"; do
    sort -n "$work/times-$p-$(basename "$input")" | awk -v name="$(basename "$input")" -v player="${players[$p]}" '
      { t[NR] = $1 }
      END {
        printf "| %s | %s | %.1f | %.1f | %.1f |\n", name, player, t[int((NR + 1) / 2)] / 1000,
               t[int(NR * 0.1) + 1] / 1000, t[int(NR * 0.9)] / 1000
      }'
  done
done
