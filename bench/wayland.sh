#!/bin/bash
# One or more builds of the player on a headless weston of our own, run in
# turn so that the machine's load falls on each alike: a 5 s 1280x720 movie
# (VP8 and Vorbis in WebM) and 2 s of sound alone (Vorbis). Prints, per
# player and clip, the medians of wall time, CPU seconds (user + sys) and
# peak RSS, and for the movie the time from the player's start to its first
# picture on the compositor.
#
#   bench/wayland.sh [--runs N] PLAYER...
#
# --runs N   timed runs per player and clip (default 10), after one untimed
#            warm-up run each
#
# The first picture is read from the client's own protocol log
# (WAYLAND_DEBUG=1, in runs of their own, as the log costs time): the first
# wl_surface.attach of a buffer as wide as the movie, against the moment
# the player was started, both in libwayland's clock (microseconds since
# the epoch, modulo 2^32). No sound server is reachable.
#
# Needs weston, gst-launch-1.0 (gstreamer1.0-tools) and GNU time.
set -euo pipefail

runs=10
players=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    -*) echo "usage: $0 [--runs N] PLAYER..." >&2; exit 2 ;;
    *) players+=("$(realpath "$1")"); shift ;;
  esac
done
[ ${#players[@]} -gt 0 ] || { echo "usage: $0 [--runs N] PLAYER..." >&2; exit 2; }

work=$(mktemp -d /tmp/tolvenik-wayland-XXXXXX)
chmod 700 "$work"
weston_pid=""
cleanup() {
  [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null && wait "$weston_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

gst-launch-1.0 -q videotestsrc num-buffers=150 ! video/x-raw,width=1280,height=720,framerate=30/1 ! vp8enc deadline=1 \
  ! webmmux name=mux ! filesink location="$work/movie.webm" \
  audiotestsrc num-buffers=215 ! audio/x-raw,rate=44100 ! vorbisenc ! mux.
gst-launch-1.0 -q audiotestsrc num-buffers=86 wave=sine volume=0.1 ! audio/x-raw,rate=44100 ! vorbisenc ! oggmux \
  ! filesink location="$work/sound.ogg"
width=1280

mkdir -m 700 "$work/run"
XDG_RUNTIME_DIR=$work/run weston --backend=headless-backend.so --socket=bench --idle-time=0 \
  --log="$work/weston.log" >/dev/null 2>&1 &
weston_pid=$!
for _ in $(seq 100); do [ -S "$work/run/bench" ] && break; sleep 0.1; done
[ -S "$work/run/bench" ] || { echo "weston did not start" >&2; exit 1; }

unset DISPLAY PULSE_SERVER PULSE_RUNTIME_PATH DBUS_SESSION_BUS_ADDRESS SSH_CONNECTION
export XDG_RUNTIME_DIR=$work/run WAYLAND_DISPLAY=bench
mkdir -m 700 "$work/home"
export XDG_CACHE_HOME=${XDG_CACHE_HOME:-$HOME/.cache}
export HOME=$work/home

# libwayland's clock: microseconds modulo 2^32
now_us() { echo $(( $(date +%s%6N) % 4294967296 )); }

for clip in movie.webm sound.ogg; do
  for p in "${!players[@]}"; do "${players[$p]}" "$work/$clip" >/dev/null 2>&1; done
  for run in $(seq "$runs"); do
    for p in "${!players[@]}"; do
      /usr/bin/time -f "%e %U %S %M" -o "$work/time" "${players[$p]}" "$work/$clip" >/dev/null 2>&1
      echo "$(cat "$work/time")" >> "$work/figures-$p-$clip"
      [ $clip = movie.webm ] || continue
      start=$(now_us)
      WAYLAND_DEBUG=1 "${players[$p]}" "$work/$clip" >/dev/null 2>"$work/log" || true
      # [   1234.567]  -> wl_shm_pool@N.create_buffer(new id wl_buffer@B, 0, W, H, ...)
      awk -v width=$width -v start=$start '
        /create_buffer\(new id wl_buffer@/ {
          split($0, a, "wl_buffer@"); split(a[2], b, ","); id = b[1] + 0
          if (b[3] + 0 == width) wide[id] = 1
        }
        /-> wl_surface@[0-9]+\.attach\(wl_buffer@/ {
          split($0, a, "wl_buffer@"); id = a[2] + 0
          if (id in wide) {
            t = $0; sub(/^\[ */, "", t); sub(/\].*/, "", t)
            us = t * 1000; if (us < start) us += 4294967296
            printf "%.3f\n", (us - start) / 1e6; exit
          }
        }' "$work/log" >> "$work/first-$p"
    done
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }

echo "On a headless weston, no sound server; $runs runs each, medians:"
echo
echo "| clip | player | wall s | CPU s | peak RSS MiB | first picture s |"
echo "| --- | --- | ---: | ---: | ---: | ---: |"
for clip in movie.webm sound.ogg; do
  for p in "${!players[@]}"; do
    f="$work/figures-$p-$clip"
    wall=$(awk '{ print $1 }' "$f" | median)
    cpu=$(awk '{ print $2 + $3 }' "$f" | median)
    rss=$(awk '{ printf "%.1f\n", $4 / 1024 }' "$f" | median)
    first="-"
    [ $clip = movie.webm ] && first=$(median < "$work/first-$p")
    echo "| $clip | ${players[$p]} | $wall | $cpu | $rss | $first |"
  done
done
