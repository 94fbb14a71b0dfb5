#!/bin/bash
# Plays the same clips with Tolvenik and with its peers, alternating the
# players run by run, and prints medians and Tolvenik/peer ratios for wall
# overhead (wall time less the clip's length), CPU seconds (user + sys, the
# player's and its X server's), peak RSS, the pictures shown and the time to
# the first picture, as markdown tables on stdout.
#
#   bench/run.sh [--runs N] [--headless] [--player PATH] [--before PATH]
#                [--work DIR] [--cores N] [--first-core K] [--nice N]
#                [--clips LIST] [--players LIST]
#
# --runs N        timed runs per player and clip (default 5), after one
#                 untimed warm-up run each
# --headless      no display at all; otherwise each run gets an Xvfb of its
#                 own
# --player PATH   the Tolvenik to measure (default: build/Tolvenik, built here
#                 if missing)
# --before PATH   another Tolvenik measured beside it (rows "Tolvenik-before"),
#                 e.g. a build of the commit before a change
# --work DIR      where clips and raw figures go (default: build/bench)
# --cores N       run every player, and the X server, on N cores only
#                 (taskset -c K..K+N-1), as on a machine with N cores
# --first-core K  the first of those cores (default 0): on a shared machine,
#                 pick quiet ones (mpstat -P ALL 5 1)
# --nice N        run the players and the X server at this niceness, e.g. -10
#                 so that other work on a shared machine yields to them on
#                 their cores (default 0; below 0 needs root)
# --clips LIST    only the clips whose names contain one of the comma-
#                 separated words, e.g. 640x360,2160p30,missing, or subs for
#                 the two with a subtitle track, or 10M.mkv,30M.mkv for the
#                 two Matroska ones without (default all of all_clips below)
# --players LIST  only these players, comma-separated (default all: Tolvenik,
#                 Tolvenik-before with --before, gst-play, ffplay, mpv,
#                 gst-play-x, mpv-x11)
#
# Peers run two ways, and the table's "draws with" says which: as shipped
# (on this Xvfb, without a GPU, ffplay, mpv and gst-play draw through OpenGL
# emulated on the CPU), and drawing with X images as Tolvenik does here
# (mpv --vo=x11, gst-play-1.0 --videosink=ximagesink). The ratio that counts
# is against the best of the like-for-like peers; the last table gives it.
#
# Clips: the earlier ones (test pattern, which encodes at about a tenth of
# a real bit rate) and ones at real bit rates, noise over the pattern at a
# constrained rate (-b:v, -maxrate, -bufsize), made with ffmpeg. The two
# H.264 ones are also copied into Matroska as they are (ffmpeg -c copy),
# once without a subtitle track (.mkv) and once with one (-subs.mkv: SRT,
# English, marked default, a cue of two lines every 2 s shown for 1.9 s of
# them, so on the picture for 95 % of the clip): the same pictures and
# sound, so that the subtitles are the one difference between the two.
#
# Each run has an X server of its own, started before the player and ended
# after it: what it spends drawing the player's pictures (its utime + stime
# in /proc/PID/stat, read before and after the run) is counted with the
# player's own CPU.
#
# Pictures shown and the first picture are counted alike for every player,
# outside it and without its paying for the count: bench/screen-watch.c
# (built here) is told by the X server, through DAMAGE events, of every
# drawing on the screen, and counts the pictures from the first one that is
# not black (windows start black, and so does this Xvfb's root). It runs
# beside the players, not on their cores. With no display there is none.
#
# Needs root for the first run when packages are missing: they are installed
# from Debian's archive with apt-get.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
runs=5
headless=0
player=""
before=""
work="$here/build/bench"
cores=""
first_core=0
only=""
only_players=""
niceness=0
usage="usage: $0 [--runs N] [--headless] [--player PATH] [--before PATH] [--work DIR] [--cores N] [--first-core K] [--nice N] [--clips LIST] [--players LIST]"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --headless) headless=1; shift ;;
    --player) player=$2; shift 2 ;;
    --before) before=$(realpath "$2"); shift 2 ;;
    --work) work=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --first-core) first_core=$2; shift 2 ;;
    --clips) only=$2; shift 2 ;;
    --nice) niceness=$2; shift 2 ;;
    --players) only_players=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

# Each clip's length in seconds and its frames of video. The -M clips are
# the real bit rates: noise over the pattern at a constrained rate.
all_clips=(h264-640x360.mp4 vp9-1280x720.webm vorbis.ogg h264-1920x1080p60.mp4 h264-3840x2160p30.mp4
  h264-1920x1080p60-10M.mp4 h264-3840x2160p30-30M.mp4 vp9-1920x1080p30-6M.webm hevc-1920x1080p30-5M.mp4
  av1-1920x1080p30-4M.webm h264-1920x1080p60-10M.mkv h264-1920x1080p60-10M-subs.mkv
  h264-3840x2160p30-30M.mkv h264-3840x2160p30-30M-subs.mkv missing)
declare -A seconds=([h264-640x360.mp4]=5 [vp9-1280x720.webm]=5 [vorbis.ogg]=5
  [h264-1920x1080p60.mp4]=10 [h264-3840x2160p30.mp4]=6 [h264-1920x1080p60-10M.mp4]=10
  [h264-3840x2160p30-30M.mp4]=6 [vp9-1920x1080p30-6M.webm]=6 [hevc-1920x1080p30-5M.mp4]=6
  [av1-1920x1080p30-4M.webm]=6 [h264-1920x1080p60-10M.mkv]=10 [h264-1920x1080p60-10M-subs.mkv]=10
  [h264-3840x2160p30-30M.mkv]=6 [h264-3840x2160p30-30M-subs.mkv]=6 [missing]=0)
declare -A frames=([h264-640x360.mp4]=125 [vp9-1280x720.webm]=125 [vorbis.ogg]=0
  [h264-1920x1080p60.mp4]=600 [h264-3840x2160p30.mp4]=180 [h264-1920x1080p60-10M.mp4]=600
  [h264-3840x2160p30-30M.mp4]=180 [vp9-1920x1080p30-6M.webm]=180 [hevc-1920x1080p30-5M.mp4]=180
  [av1-1920x1080p30-4M.webm]=180 [h264-1920x1080p60-10M.mkv]=600 [h264-1920x1080p60-10M-subs.mkv]=600
  [h264-3840x2160p30-30M.mkv]=180 [h264-3840x2160p30-30M-subs.mkv]=180 [missing]=0)
chosen=()
for clip in "${all_clips[@]}"; do
  if [ -z "$only" ]; then chosen+=("$clip"); continue; fi
  IFS=, read -ra words <<<"$only"
  for word in "${words[@]}"; do
    if [[ $clip == *"$word"* ]]; then chosen+=("$clip"); break; fi
  done
done
[ ${#chosen[@]} -gt 0 ] || { echo "no clip matches $only" >&2; exit 2; }
wants() { [[ " ${chosen[*]} " == *" $1 "* ]]; }
# a clip chosen, or one the chosen are copied from (same name, another
# ending: h264-1920x1080p60-10M.mp4 for h264-1920x1080p60-10M-subs.mkv)
needs() {
  wants "$1" && return
  local clip
  for clip in "${chosen[@]}"; do [[ $clip == "${1%.*}"[.-]* ]] && return; done
  return 1
}

# Players, the X server and GNU time run on the chosen cores; the watcher of
# the screen on another one when there is one.
pin=(nice -n "$niceness")
watch_pin=()
if [ -n "$cores" ]; then
  last=$((first_core + cores - 1))
  [ "$last" -lt "$(nproc)" ] || { echo "cores $first_core-$last: this machine has $(nproc)" >&2; exit 2; }
  pin+=(taskset -c "$first_core-$last")
  if [ "$cores" -lt "$(nproc)" ]; then
    watch_pin=(taskset -c "$(((last + 1) % $(nproc)))")
  fi
fi

# --- what the bench needs ---------------------------------------------------

# the "bench" list of the repository's packages file
mapfile -t packages < <(sh "$here/cmake/list-packages" bench)
missing_packages=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing_packages+=("$p")
done
if [ ${#missing_packages[@]} -gt 0 ]; then
  echo "installing: ${missing_packages[*]}" >&2
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "${missing_packages[@]}" >&2
fi

if [ -z "$player" ]; then
  player="$here/build/Tolvenik"
  if [ ! -x "$player" ]; then
    cmake -S "$here" -B "$here/build" >&2
    make -C "$here/build" -j4 Tolvenik >&2
  fi
fi
player=$(realpath "$player")

mkdir -p "$work/clips"
clips="$work/clips"
watcher_bin="$work/screen-watch"
if [ ! -x "$watcher_bin" ] || [ "$here/bench/screen-watch.c" -nt "$watcher_bin" ]; then
  cc -O2 -o "$watcher_bin" "$here/bench/screen-watch.c" -lX11 -lXdamage
fi

# --- clips, made once -------------------------------------------------------

make_clip() {
  local out=$1; shift
  [ -s "$out" ] && return
  echo "making $out" >&2
  gst-launch-1.0 -q "$@" >&2
}
video_src() {  # width height fps seconds
  echo videotestsrc num-buffers=$(($3 * $4)) horizontal-speed=4 \
    ! video/x-raw,format=I420,width=$1,height=$2,framerate=$3/1
}
audio_src() {  # rate seconds
  echo audiotestsrc num-buffers=$(($2 * 100)) samplesperbuffer=$(($1 / 100)) wave=sine \
    ! audio/x-raw,rate=$1,channels=2
}
aac=avenc_aac
gst-inspect-1.0 avenc_aac >/dev/null 2>&1 || aac=voaacenc
# the large pictures are encoded faster than x264's default would, or the
# 4K clip alone would take minutes
# shellcheck disable=SC2046
wants h264-640x360.mp4 && make_clip "$clips/h264-640x360.mp4" $(video_src 640 360 25 5) ! x264enc \
  ! queue ! mux. $(audio_src 44100 5) ! audioconvert ! $aac ! queue ! mux. \
  mp4mux name=mux ! filesink location="$clips/h264-640x360.mp4"
# shellcheck disable=SC2046
wants vp9-1280x720.webm && make_clip "$clips/vp9-1280x720.webm" $(video_src 1280 720 25 5) \
  ! vp9enc deadline=1 cpu-used=8 ! queue ! mux. $(audio_src 48000 5) ! audioconvert ! opusenc \
  ! queue ! mux. webmmux name=mux ! filesink location="$clips/vp9-1280x720.webm"
# shellcheck disable=SC2046
wants vorbis.ogg && make_clip "$clips/vorbis.ogg" $(audio_src 44100 5) ! audioconvert ! vorbisenc \
  ! oggmux ! filesink location="$clips/vorbis.ogg"
# shellcheck disable=SC2046
wants h264-1920x1080p60.mp4 && make_clip "$clips/h264-1920x1080p60.mp4" $(video_src 1920 1080 60 10) \
  ! x264enc speed-preset=veryfast ! queue ! mux. $(audio_src 48000 10) ! audioconvert ! $aac \
  ! queue ! mux. mp4mux name=mux ! filesink location="$clips/h264-1920x1080p60.mp4"
# shellcheck disable=SC2046
wants h264-3840x2160p30.mp4 && make_clip "$clips/h264-3840x2160p30.mp4" $(video_src 3840 2160 30 6) \
  ! x264enc speed-preset=veryfast ! mp4mux ! filesink location="$clips/h264-3840x2160p30.mp4"

# Real bit rates: the test pattern under moving noise, which an encoder
# cannot predict, at a bit rate held to its target, with a sine for sound.
make_noise_clip() {  # name width height fps seconds, then ffmpeg's options for the codecs
  local out="$clips/$1" size="$2x$3" fps=$4 length=$5
  shift 5
  needs "$(basename "$out")" || return 0
  [ -s "$out" ] && return
  echo "making $out" >&2
  ffmpeg -y -v error -nostdin -f lavfi -i "testsrc2=size=$size:rate=$fps:duration=$length,noise=alls=12:allf=t+u" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$length" -pix_fmt yuv420p -ac 2 "$@" "$out" >&2 \
    || { rm -f "$out"; exit 1; }
}
make_noise_clip h264-1920x1080p60-10M.mp4 1920 1080 60 10 \
  -c:v libx264 -preset veryfast -b:v 10M -maxrate 10M -bufsize 20M -c:a aac
make_noise_clip h264-3840x2160p30-30M.mp4 3840 2160 30 6 \
  -c:v libx264 -preset veryfast -b:v 30M -maxrate 30M -bufsize 60M -c:a aac
make_noise_clip vp9-1920x1080p30-6M.webm 1920 1080 30 6 \
  -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 -b:v 6M -maxrate 6M -bufsize 12M -c:a libopus
make_noise_clip hevc-1920x1080p30-5M.mp4 1920 1080 30 6 \
  -c:v libx265 -preset ultrafast -x265-params log-level=error -b:v 5M -maxrate 5M -bufsize 10M -tag:v hvc1 -c:a aac
# SVT-AV1 holds an average bit rate only (it refuses a maximum at the target)
make_noise_clip av1-1920x1080p30-4M.webm 1920 1080 30 6 -c:v libsvtav1 -preset 10 -b:v 4M -c:a libopus

# The same streams copied into Matroska, with a subtitle track or without.
# Subtitles: a cue every 2 s, of two lines as long as a spoken sentence,
# shown for 1.9 s.
make_srt() {  # file seconds
  awk -v n=$(($2 / 2)) 'function t(ms) { return sprintf("%02d:%02d:%02d,%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000) }
    BEGIN { for (i = 0; i < n; i++) printf "%d\n%s --> %s\nThis is line one of cue %d, about as long as\nwhat someone says in two seconds on screen.\n\n", i + 1, t(2000 * i), t(2000 * i + 1900), i + 1 }' >"$1"
}
make_copied_clip() {  # name source, then "subs" for a subtitle track
  local out="$clips/$1" from="$clips/$2" with=${3-}
  wants "$1" || return 0
  [ -s "$out" ] && return
  echo "making $out" >&2
  if [ "$with" = subs ]; then
    make_srt "$out.srt" "${seconds[$1]}"
    ffmpeg -y -v error -nostdin -i "$from" -i "$out.srt" -map 0:v -map 0:a -map 1:s -c copy -c:s srt \
      -metadata:s:s:0 language=eng -disposition:s:0 default "$out" >&2 || { rm -f "$out"; exit 1; }
    rm -f "$out.srt"
  else
    ffmpeg -y -v error -nostdin -i "$from" -map 0:v -map 0:a -c copy "$out" >&2 || { rm -f "$out"; exit 1; }
  fi
}
make_copied_clip h264-1920x1080p60-10M.mkv h264-1920x1080p60-10M.mp4
make_copied_clip h264-1920x1080p60-10M-subs.mkv h264-1920x1080p60-10M.mp4 subs
make_copied_clip h264-3840x2160p30-30M.mkv h264-3840x2160p30-30M.mp4
make_copied_clip h264-3840x2160p30-30M-subs.mkv h264-3840x2160p30-30M.mp4 subs

# --- display ----------------------------------------------------------------

# One X server a run, so that what it spends is the run's alone.
xvfb_pid=""
stop_display() {
  [ -n "$xvfb_pid" ] || return 0
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
}
trap stop_display EXIT
unset WAYLAND_DISPLAY
# A display numbered below 10: libX11-based players (mpv) take one numbered
# 10 or more for a remote one and draw without MIT-SHM there. Another bench
# or test may take a free number first; Xvfb then ends, and the next is
# tried.
start_display() {
  [ $headless = 1 ] && return
  local number
  for number in 1 2 3 4 5 6 7 8 9; do
    [ -e /tmp/.X11-unix/X$number ] || [ -e /tmp/.X$number-lock ] && continue
    # a black root, so that the first picture is the first drawing not black
    "${pin[@]}" Xvfb :$number -screen 0 1920x1080x24 -nolisten tcp -br >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=:$number
    for _ in $(seq 100); do
      kill -0 "$xvfb_pid" 2>/dev/null || break
      xdpyinfo >/dev/null 2>&1 && return
      sleep 0.05
    done
    stop_display
  done
  echo "no Xvfb started on a display below 10" >&2
  exit 1
}
# The X server's CPU so far, user + system, in seconds; 0 without one.
display_cpu() {
  [ -n "$xvfb_pid" ] || { echo 0; return; }
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f\n", ($12 + $13) / tick }' \
    "/proc/$xvfb_pid/stat"
}
if [ $headless = 1 ]; then
  unset DISPLAY
  mode="no display"
else
  mode="an Xvfb of 1920x1080x24 for each run"
fi
if [ -n "$cores" ]; then
  if [ $headless = 1 ]; then mode="$mode; players"; else mode="$mode; players and Xvfb"; fi
  mode="$mode on cores $first_core-$last"
fi
[ "$niceness" != 0 ] && mode="$mode; nice $niceness"

# --- the players ------------------------------------------------------------

# Each peer as it is ordinarily used, and, where it can, drawing with X
# images as Tolvenik does on a display without XVideo or a GPU; with no
# display, with its own way of playing without a window (GStreamer's
# automatic video sink hangs there). There is no sound card, so ffplay and
# mpv are given their null audio outputs, as GStreamer's automatic sink and
# Tolvenik do by themselves: sound is decoded and dropped in real time
# (without them ffplay refuses the audio-only clip and mpv ends it at once).
# Every peer is told to fit its picture to the screen, as Tolvenik does, so
# that a 2160p picture is scaled to the 1920x1080 screen rather than a
# quarter of it drawn: mpv with --autofit-larger, gst-play with X images
# through a bin that scales first and converts then, as Tolvenik's does.
# Sets cmd to the command line.
x_fit="videoscale ! video/x-raw,width=[1,1920],height=[1,1080] ! videoconvert ! ximagesink"
command_for() {  # name file
  case "$1" in
    Tolvenik) cmd=("$player" "$2") ;;
    Tolvenik-before) cmd=("$before" "$2") ;;
    gst-play) cmd=(gst-play-1.0 -q "$2")
      [ $headless = 1 ] && cmd+=("--videosink=fakesink sync=true") ;;
    gst-play-x) cmd=(gst-play-1.0 -q "--videosink=$x_fit" "$2") ;;
    ffplay) cmd=(env SDL_AUDIODRIVER=dummy ffplay -v error -autoexit "$2")
      [ $headless = 1 ] && cmd+=(-nodisp) ;;
    mpv) cmd=(mpv --really-quiet --ao=null --autofit-larger=100%x100% "$2")
      [ $headless = 1 ] && cmd+=(--vo=null) ;;
    mpv-x11) cmd=(mpv --really-quiet --ao=null --autofit-larger=100%x100% --vo=x11 "$2") ;;
  esac
  # a player that hangs is stopped, and its figures show it
  cmd=("${pin[@]}" timeout -k 5 60 "${cmd[@]}")
}
declare -A draws=([Tolvenik]="X images" [Tolvenik-before]="X images" [gst-play]="as shipped"
  [gst-play-x]="X images" [ffplay]="as shipped" [mpv]="as shipped" [mpv-x11]="X images")
players=(Tolvenik)
[ -n "$before" ] && players+=(Tolvenik-before)
players+=(gst-play ffplay mpv)
[ $headless = 0 ] && players+=(gst-play-x mpv-x11)
if [ -n "$only_players" ]; then
  kept=()
  for name in "${players[@]}"; do [[ ",$only_players," == *",$name,"* ]] && kept+=("$name"); done
  players=("${kept[@]}")
  [[ ${players[0]-} == Tolvenik ]] || { echo "--players must name Tolvenik" >&2; exit 2; }
fi

# How long the watcher of the screen watches at most: longer than any
# player may run.
watch_limit=70

raw="$work/raw-$(date +%Y%m%d-%H%M%S).tsv"
: >"$raw"
measure() {  # clip name file run
  local out="$work/time.out" err="$work/stderr.$1.$2"
  start_display
  command_for "$2" "$3"
  local watcher="" seen="$work/screen-watch.out"
  if [ $headless = 0 ] && [ "${frames[$1]}" -gt 0 ]; then
    : >"$seen"
    "${watch_pin[@]}" "$watcher_bin" $watch_limit >"$seen" &
    watcher=$!
    for _ in $(seq 200); do grep -q ready "$seen" && break; sleep 0.01; done
  fi
  local x_before
  x_before=$(display_cpu)
  # GNU time's wall clock counts in 10 ms steps: too coarse for start-up
  local started=$EPOCHREALTIME
  /usr/bin/time -f '%U %S %M' -o "$out" "${cmd[@]}" </dev/null >/dev/null 2>"$err" || true
  local ended=$EPOCHREALTIME
  wall=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.4f", b - a }')
  # the last line: a failing player's exit status comes before it
  read -r user sys rss < <(tail -n 1 "$out")
  local shown=- first=-
  if [ -n "$watcher" ]; then
    # a picture drawn just before the end may still be on its way
    sleep 0.1
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    shown=$(sed -n 's/^pictures //p' "$seen")
    # more than the clip's frames: the redraws of a picture count too
    [ -n "$shown" ] || shown=-
    local at
    at=$(sed -n 's/^first //p' "$seen")
    [ -n "$at" ] && first=$(awk -v a="$started" -v b="$at" 'BEGIN { printf "%.4f", b - a }')
  fi
  local x_cpu
  x_cpu=$(awk -v a="$x_before" -v b="$(display_cpu)" 'BEGIN { printf "%.2f", b - a }')
  stop_display
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$4" "$wall" "$user" "$sys" "$rss" \
    "$shown" "$first" "$x_cpu" >>"$raw"
}

for clip in "${chosen[@]}"; do
  [ "$clip" = missing ] && continue
  for name in "${players[@]}"; do
    start_display
    command_for "$name" "$clips/$clip"
    "${cmd[@]}" </dev/null >/dev/null 2>&1 || true
    stop_display
  done
  for run in $(seq "$runs"); do
    # a different player goes first each run
    for i in "${!players[@]}"; do
      name=${players[$(((i + run) % ${#players[@]}))]}
      echo "$clip run $run: $name" >&2
      measure "$clip" "$name" "$clips/$clip" "$run"
    done
  done
done

# A missing file: the error text comes at once and the program ends. Without
# a display Tolvenik writes the dialog's text to stderr (with one, it waits
# for OK), so every player runs without one here: timed to its exit, and
# Tolvenik also from start-up to the text's arrival.
to_text="$work/to-text.txt"
: >"$to_text"
if wants missing; then
  saved_headless=$headless
  headless=1
  unset DISPLAY
  absent="$work/no-such-movie.mp4"
  rm -f "$absent"
  missing_players=()
  for name in "${players[@]}"; do [[ $name == *-x* ]] || missing_players+=("$name"); done
  for run in $(seq "$runs"); do
    for i in "${!missing_players[@]}"; do
      name=${missing_players[$(((i + run) % ${#missing_players[@]}))]}
      measure missing "$name" "$absent" "$run"
    done
    start=$EPOCHREALTIME
    arrived=""
    while IFS= read -r line; do
      if [ -z "$arrived" ] && [[ $line == "error message: "* ]]; then arrived=$EPOCHREALTIME; fi
    done < <("${pin[@]}" "$player" "$absent" 2>&1 >/dev/null)
    [ -n "$arrived" ] && echo "$start $arrived" | awk '{ printf "%.4f\n", $2 - $1 }' >>"$to_text"
  done
  headless=$saved_headless
fi

# --- the tables -------------------------------------------------------------

seconds_list=""
frames_list=""
for clip in "${chosen[@]}"; do
  seconds_list="$seconds_list $clip=${seconds[$clip]}"
  frames_list="$frames_list $clip=${frames[$clip]}"
done
draws_list=""
for name in "${players[@]}"; do draws_list="$draws_list $name=${draws[$name]// /_}"; done
echo "Tolvenik: $player${before:+; Tolvenik-before: $before}; $mode; $runs runs each; $(nproc) cores; $(date -u +%Y-%m-%d)."
echo "Overhead is wall time less the clip's length (for the missing file: wall time). CPU is the"
echo "player's user + system time and its X server's, each run's own. Pictures shown: each run, of the"
echo "clip's frames, counted by the X server's side; first picture: from the player's start."
echo
awk -F'\t' -v order="${players[*]}" -v to_text="$to_text" -v lengths="$seconds_list" \
    -v counts="$frames_list" -v drawing="$draws_list" '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    if (n == 0) return "-"
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function least(list,   n, a, i, m) {
    n = split(list, a, ", ")
    m = "-"
    for (i = 1; i <= n; i++) if (a[i] != "" && (m == "-" || a[i] + 0 < m + 0)) m = a[i]
    return m
  }
  function ratio(a, b) { return a != "-" && b != "-" && b > 0 ? sprintf("%.2f", a / b) : "-" }
  function keep(list, value) { return value == "-" ? list : list " " value }
  BEGIN {
    n = split(lengths, pairs, " "); for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); seconds[kv[1]] = kv[2] }
    n = split(counts, pairs, " "); for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); total[kv[1]] = kv[2] }
    n = split(drawing, pairs, " "); for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); gsub("_", " ", kv[2]); draws[kv[1]] = kv[2] }
  }
  {
    key = $1 SUBSEP $2
    if (!($1 in seen)) { seen[$1] = 1; clips[++nclips] = $1 }
    has[key] = 1
    over = $1 == "missing" ? $4 : $4 - seconds[$1]
    o[key] = o[key] " " over; p[key] = p[key] " " ($5 + $6); x[key] = x[key] " " $10
    c[key] = c[key] " " ($5 + $6 + $10); r[key] = r[key] " " ($7 / 1024)
    shown[key] = $8 == "-" ? shown[key] : shown[key] (shown[key] == "" ? "" : ", ") $8
    f[key] = keep(f[key], $9)
  }
  END {
    n = split(order, names, " ")
    print "| clip | player | draws with | wall overhead s | player CPU s | X server CPU s | CPU s | peak RSS MiB | pictures shown | first picture s | Tolvenik/peer CPU | Tolvenik/peer RSS | Tolvenik/peer first picture |"
    print "| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
    for (k = 1; k <= nclips; k++) {
      clip = clips[k]
      own = clip SUBSEP names[1]
      mc = median(c[own]); mr = median(r[own]); mf = median(f[own])
      for (i = 1; i <= n; i++) {
        key = clip SUBSEP names[i]
        if (!(key in has)) continue
        pc = median(c[key]); pr = median(r[key]); pf = median(f[key])
        if (names[i] ~ /^Tolvenik/) rc = rr = rf = ""
        else { rc = ratio(mc, pc); rr = ratio(mr, pr); rf = ratio(mf, pf) }
        pictures = total[clip] > 0 && shown[key] != "" ? shown[key] " of " total[clip] : "-"
        first = pf == "-" ? "-" : sprintf("%.3f", pf)
        printf "| %s | %s | %s | %.3f | %.2f | %.2f | %.2f | %.1f | %s | %s | %s | %s | %s |\n", clip, names[i],
          draws[names[i]], median(o[key]), median(p[key]), median(x[key]), pc, pr, pictures, first, rc, rr, rf
      }
    }
    # against the best peer that draws as Tolvenik does, and the lowest
    # memory of any peer
    print ""
    print "| clip | player | CPU s | best like-for-like peer | its CPU s | CPU ratio | peak RSS MiB | lowest peer RSS MiB | RSS ratio | fewest pictures shown |"
    print "| --- | --- | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: |"
    for (k = 1; k <= nclips; k++) {
      clip = clips[k]
      if (total[clip] == 0) continue
      best = ""; bc = ""; lr = ""
      for (i = 1; i <= n; i++) {
        key = clip SUBSEP names[i]
        if (names[i] ~ /^Tolvenik/ || !(key in has)) continue
        pc = median(c[key]); pr = median(r[key])
        if (draws[names[i]] == "X images" && (bc == "" || pc + 0 < bc + 0)) { bc = pc; best = names[i] }
        if (lr == "" || pr + 0 < lr + 0) lr = pr
      }
      for (i = 1; i <= n; i++) {
        key = clip SUBSEP names[i]
        if (names[i] !~ /^Tolvenik/ || !(key in has)) continue
        mc = median(c[key]); mr = median(r[key])
        printf "| %s | %s | %.2f | %s | %s | %s | %.1f | %s | %s | %s of %s |\n", clip, names[i], mc,
          best == "" ? "-" : best, bc == "" ? "-" : sprintf("%.2f", bc), bc == "" ? "-" : ratio(mc, bc), mr,
          lr == "" ? "-" : sprintf("%.1f", lr), lr == "" ? "-" : ratio(mr, lr), least(shown[key]), total[clip]
      }
    }
    list = ""
    while ((getline line < to_text) > 0) list = list " " line
    if (list != "") printf "\nMissing file, start-up to the error text on stderr (no display): median %.1f ms.\n", median(list) * 1000
  }' "$raw"
echo
echo "Raw figures: $raw"
