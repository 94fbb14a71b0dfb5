#!/bin/bash
# One or more builds of the player, and mpv (--vo=wlshm) and gst-play
# (waylandsink) beside them, on a headless weston of our own that composites
# with its pixman renderer, as a desktop without a GPU does; run in turn,
# player by player within each round, so that the machine's load falls on
# each alike. Clips: 10 s of 1920x1080 at 60 pictures a second (H.264 at a
# real bit rate: noise over the test pattern at 10 Mbit/s, and AAC), and 2 s
# of sound alone (Vorbis). Prints, per player and clip, the medians (and the
# lowest and highest) of wall time, CPU seconds (user + sys) of the player,
# of the compositor and of both, peak RSS, the pictures the compositor was
# given (surface commits with damage, from weston's timeline), and for the
# movie the time from the player's start to its first picture.
#
#   bench/wayland.sh [--runs N] [--cores LIST] [--peers] PLAYER...
#
# --runs N      timed runs per player and clip (default 5), after one
#               untimed warm-up run each
# --cores LIST  run weston and every player on these cores only (taskset
#               -c LIST, e.g. 2,3), as on a machine with that many
# --peers       measure mpv --vo=wlshm and gst-play-1.0 --videosink=waylandsink
#               too
#
# The compositor's CPU is its utime + stime in /proc/PID/stat before and
# after each run; its commits are counted in its timeline log over the run
# (the video surface's commits, and the few of the window's own surfaces).
# The first picture is read from the client's own protocol log
# (WAYLAND_DEBUG=1, in runs of their own, as the log costs time, for our
# builds only): the first wl_surface.attach of a buffer as wide as the
# window, against the moment the player was started, both in libwayland's
# clock (microseconds since the epoch, modulo 2^32). No sound server is
# reachable: every player keeps time with its sound into nothing.
#
# Needs weston, ffmpeg, gst-launch-1.0 (gstreamer1.0-tools), GNU time, and
# for --peers mpv and gst-play-1.0.
set -euo pipefail

runs=5
cores=""
peers=0
players=()
usage="usage: $0 [--runs N] [--cores LIST] [--peers] PLAYER..."
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --peers) peers=1; shift ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) players+=("$(realpath "$1")"); shift ;;
  esac
done
[ ${#players[@]} -gt 0 ] || { echo "$usage" >&2; exit 2; }
# each player as the command line that plays a clip given after it
commands=()
names=()
for p in "${players[@]}"; do commands+=("$p"); names+=("$p"); done
ours=${#players[@]}
pin=()
[ -n "$cores" ] && pin=(taskset -c "$cores")

work=$(mktemp -d /tmp/tolvenik-wayland-XXXXXX)
chmod 700 "$work"
weston_pid=""
cleanup() {
  [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null && wait "$weston_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if [ $peers = 1 ]; then
  commands+=("mpv --no-config --really-quiet --vo=wlshm --ao=null")
  names+=("mpv --vo=wlshm")
  # its sound into a fake sink that keeps time, as the others' does
  printf '#!/bin/sh\nexec gst-play-1.0 -q --videosink=waylandsink --audiosink="fakesink sync=true" "$@"\n' \
    > "$work/gst-play"
  chmod +x "$work/gst-play"
  commands+=("$work/gst-play")
  names+=("gst-play-1.0 waylandsink")
fi

ffmpeg -loglevel error -nostdin -y -f lavfi -i "testsrc2=s=1920x1080:r=60:d=10,noise=alls=12:allf=t+u" \
  -f lavfi -i "sine=d=10" -c:v libx264 -preset veryfast -b:v 10M -maxrate 10M -bufsize 20M -pix_fmt yuv420p \
  -c:a aac "$work/movie.mp4"
gst-launch-1.0 -q audiotestsrc num-buffers=86 wave=sine volume=0.1 ! audio/x-raw,rate=44100 ! vorbisenc ! oggmux \
  ! filesink location="$work/sound.ogg"
width=1920

mkdir -m 700 "$work/run"
XDG_RUNTIME_DIR=$work/run "${pin[@]}" weston --backend=headless-backend.so --use-pixman --width=1920 --height=1080 \
  --socket=bench --idle-time=0 --logger-scopes=timeline --log="$work/weston.log" >/dev/null 2>&1 &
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
ticks() { awk '{ print $14 + $15 }' "/proc/$weston_pid/stat"; }
commits() { grep -c core_commit_damage "$work/weston.log" || true; }
hz=$(getconf CLK_TCK)

for clip in movie.mp4 sound.ogg; do
  for p in "${!commands[@]}"; do ${commands[$p]} "$work/$clip" >/dev/null 2>&1 </dev/null || true; done
  for run in $(seq "$runs"); do
    for p in "${!commands[@]}"; do
      before_ticks=$(ticks)
      before_commits=$(commits)
      # shellcheck disable=SC2086
      "${pin[@]}" /usr/bin/time -f "%e %U %S %M" -o "$work/time" ${commands[$p]} "$work/$clip" >/dev/null 2>&1 \
        </dev/null || true
      echo "$(cat "$work/time") $(( $(ticks) - before_ticks )) $(( $(commits) - before_commits ))" \
        >> "$work/figures-$p-$clip"
      [ $clip = movie.mp4 ] && [ "$p" -lt "$ours" ] || continue
      start=$(now_us)
      WAYLAND_DEBUG=1 "${pin[@]}" ${commands[$p]} "$work/$clip" >/dev/null 2>"$work/log" </dev/null || true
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

# median (lowest–highest) of one number a line
spread() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "%s (%s–%s)\n", v[int((NR + 1) / 2)], v[1], v[NR]; else print "-" }'
}

echo "On a headless weston (pixman), no sound server${cores:+, on cores $cores}; $runs runs each, medians (lowest–highest):"
echo
echo "| clip | player | wall s | player CPU s | weston CPU s | both CPU s | peak RSS MiB | pictures given | first picture s |"
echo "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
for clip in movie.mp4 sound.ogg; do
  for p in "${!commands[@]}"; do
    f="$work/figures-$p-$clip"
    wall=$(awk '{ print $1 }' "$f" | spread)
    cpu=$(awk '{ print $2 + $3 }' "$f" | spread)
    weston=$(awk -v hz="$hz" '{ printf "%.2f\n", $5 / hz }' "$f" | spread)
    both=$(awk -v hz="$hz" '{ printf "%.2f\n", $2 + $3 + $5 / hz }' "$f" | spread)
    rss=$(awk '{ printf "%.1f\n", $4 / 1024 }' "$f" | spread)
    given=$(awk '{ print $6 }' "$f" | spread)
    first="-"
    [ $clip = movie.mp4 ] && [ -s "$work/first-$p" ] && first=$(spread < "$work/first-$p")
    echo "| $clip | ${names[$p]} | $wall | $cpu | $weston | $both | $rss | $given | $first |"
  done
done
