#!/bin/bash
# Plays the same clips with Tolvenik and with its peers, alternating the
# players run by run, and prints medians and Tolvenik/peer ratios for wall
# overhead (wall time less the clip's length), CPU seconds (user + sys) and
# peak RSS, as a markdown table on stdout.
#
#   bench/run.sh [--runs N] [--headless] [--player PATH] [--work DIR]
#
# --runs N      timed runs per player and clip (default 5), after one untimed
#               warm-up run each
# --headless    no display at all; otherwise an Xvfb of our own is started
# --player PATH the Tolvenik to measure (default: build/Tolvenik, built here
#               if missing)
# --work DIR    where clips and raw figures go (default: build/bench)
#
# Needs root for the first run when packages are missing: they are installed
# from Debian's archive with apt-get.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
runs=5
headless=0
player=""
work="$here/build/bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --headless) headless=1; shift ;;
    --player) player=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--headless] [--player PATH] [--work DIR]" >&2; exit 2 ;;
  esac
done
clip_seconds=5

# --- what the bench needs ---------------------------------------------------

packages=(time xvfb x11-utils gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-x gstreamer1.0-gl
  ffmpeg mpv)
missing_packages=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing_packages+=("$p")
done
if [ ${#missing_packages[@]} -gt 0 ]; then
  echo "installing: ${missing_packages[*]}" >&2
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing_packages[@]}" >&2
fi

if [ -z "$player" ]; then
  player="$here/build/Tolvenik"
  if [ ! -x "$player" ]; then
    cmake -S "$here" -B "$here/build" >&2
    make -C "$here/build" -j"$(nproc)" Tolvenik >&2
  fi
fi
player=$(realpath "$player")

# --- clips, made once -------------------------------------------------------

mkdir -p "$work/clips"
clips="$work/clips"
frames=$((clip_seconds * 25))
audio_buffers=$((clip_seconds * 100))  # 10 ms each

make_clip() {
  local out=$1; shift
  [ -s "$out" ] && return
  echo "making $out" >&2
  gst-launch-1.0 -q "$@" >&2
}
video_src() {  # width height
  echo videotestsrc num-buffers=$frames horizontal-speed=4 \
    ! video/x-raw,format=I420,width=$1,height=$2,framerate=25/1
}
audio_src() {  # rate
  echo audiotestsrc num-buffers=$audio_buffers samplesperbuffer=$(($1 / 100)) wave=sine \
    ! audio/x-raw,rate=$1,channels=2
}
aac=avenc_aac
gst-inspect-1.0 avenc_aac >/dev/null 2>&1 || aac=voaacenc
# shellcheck disable=SC2046
make_clip "$clips/h264-640x360.mp4" $(video_src 640 360) ! x264enc ! queue ! mux. \
  $(audio_src 44100) ! audioconvert ! $aac ! queue ! mux. \
  mp4mux name=mux ! filesink location="$clips/h264-640x360.mp4"
# shellcheck disable=SC2046
make_clip "$clips/vp9-1280x720.webm" $(video_src 1280 720) ! vp9enc deadline=1 cpu-used=8 \
  ! queue ! mux. $(audio_src 48000) ! audioconvert ! opusenc ! queue ! mux. \
  webmmux name=mux ! filesink location="$clips/vp9-1280x720.webm"
# shellcheck disable=SC2046
make_clip "$clips/vorbis.ogg" $(audio_src 44100) ! audioconvert ! vorbisenc ! oggmux \
  ! filesink location="$clips/vorbis.ogg"

# --- display ----------------------------------------------------------------

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; true; }
trap cleanup EXIT
unset WAYLAND_DISPLAY
if [ $headless = 1 ]; then
  unset DISPLAY
  mode="no display"
else
  number=77
  while [ -e /tmp/.X11-unix/X$number ] || [ -e /tmp/.X$number-lock ]; do number=$((number + 1)); done
  Xvfb :$number -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=:$number
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
  xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start on $DISPLAY" >&2; exit 1; }
  mode="Xvfb $DISPLAY, 1920x1080x24"
fi

# --- the players ------------------------------------------------------------

# Each peer as it is ordinarily used; with no display, with its own way of
# playing without a window (GStreamer's automatic video sink hangs there). There is no sound card, so ffplay and mpv are
# given their null audio outputs, as GStreamer's automatic sink and Tolvenik
# do by themselves: sound is decoded and dropped in real time (without them
# ffplay refuses the audio-only clip and mpv ends it at once). Sets cmd to the
# command line.
command_for() {  # name file
  case "$1" in
    Tolvenik) cmd=("$player" "$2") ;;
    gst-launch) cmd=(gst-launch-1.0 -q playbin "uri=file://$2")
      [ $headless = 1 ] && cmd+=("video-sink=fakesink sync=true") ;;
    gst-play) cmd=(gst-play-1.0 -q "$2")
      [ $headless = 1 ] && cmd+=(--videosink=fakesink) ;;
    ffplay) cmd=(env SDL_AUDIODRIVER=dummy ffplay -v error -autoexit "$2")
      [ $headless = 1 ] && cmd+=(-nodisp) ;;
    mpv) cmd=(mpv --really-quiet --ao=null "$2")
      [ $headless = 1 ] && cmd+=(--vo=null) ;;
  esac
  # a player that hangs is stopped, and its figures show it
  cmd=(timeout -k 5 60 "${cmd[@]}")
}
players=(Tolvenik gst-launch gst-play ffplay mpv)

raw="$work/raw-$(date +%Y%m%d-%H%M%S).tsv"
: >"$raw"
measure() {  # clip name file run
  local out="$work/time.out"
  # The X server answers a new client tens of milliseconds late when another
  # has just left; a player is seldom started that way, so none is here.
  sleep 0.3
  command_for "$2" "$3"
  # GNU time's wall clock counts in 10 ms steps: too coarse for start-up
  local started=$EPOCHREALTIME
  /usr/bin/time -f '%U %S %M' -o "$out" "${cmd[@]}" </dev/null >/dev/null 2>"$work/stderr.$1.$2" || true
  local ended=$EPOCHREALTIME
  wall=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.4f", b - a }')
  # the last line: a failing player's exit status comes before it
  read -r user sys rss < <(tail -n 1 "$out")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$4" "$wall" "$user" "$sys" "$rss" >>"$raw"
}

for clip in h264-640x360.mp4 vp9-1280x720.webm vorbis.ogg; do
  for name in "${players[@]}"; do
    command_for "$name" "$clips/$clip"
    "${cmd[@]}" </dev/null >/dev/null 2>&1 || true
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
saved_display=${DISPLAY-}
unset DISPLAY
absent="$work/no-such-movie.mp4"
rm -f "$absent"
to_text="$work/to-text.txt"
: >"$to_text"
for run in $(seq "$runs"); do
  for i in "${!players[@]}"; do
    name=${players[$(((i + run) % ${#players[@]}))]}
    measure missing "$name" "$absent" "$run"
  done
  start=$EPOCHREALTIME
  arrived=""
  while IFS= read -r line; do
    if [ -z "$arrived" ] && [[ $line == "error message: "* ]]; then arrived=$EPOCHREALTIME; fi
  done < <("$player" "$absent" 2>&1 >/dev/null)
  [ -n "$arrived" ] && echo "$start $arrived" | awk '{ printf "%.4f\n", $2 - $1 }' >>"$to_text"
done
[ -n "$saved_display" ] && export DISPLAY=$saved_display

# --- the table --------------------------------------------------------------

echo "Tolvenik: $player; $mode; $runs runs each; $(nproc) cores; $(date -u +%Y-%m-%d)."
echo "Overhead is wall time less the clip's $clip_seconds s (for the missing file: wall time)."
echo
awk -F'\t' -v seconds=$clip_seconds -v order="${players[*]}" -v to_text="$to_text" '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
  {
    key = $1 SUBSEP $2
    if (!($1 in seen)) { seen[$1] = 1; clips[++nclips] = $1 }
    over = $1 == "missing" ? $4 : $4 - seconds
    o[key] = o[key] " " over; c[key] = c[key] " " ($5 + $6); r[key] = r[key] " " ($7 / 1024)
  }
  END {
    n = split(order, names, " ")
    print "| clip | player | wall overhead s | CPU s | peak RSS MiB | Tolvenik/peer overhead | Tolvenik/peer CPU | Tolvenik/peer RSS |"
    print "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |"
    for (k = 1; k <= nclips; k++) {
      clip = clips[k]
      own = clip SUBSEP names[1]
      mo = median(o[own]); mc = median(c[own]); mr = median(r[own])
      for (i = 1; i <= n; i++) {
        key = clip SUBSEP names[i]
        po = median(o[key]); pc = median(c[key]); pr = median(r[key])
        if (i == 1) ro = rc = rr = ""
        else { ro = ratio(mo, po); rc = ratio(mc, pc); rr = ratio(mr, pr) }
        printf "| %s | %s | %.3f | %.2f | %.1f | %s | %s | %s |\n", clip, names[i], po, pc, pr, ro, rc, rr
      }
    }
    list = ""
    while ((getline line < to_text) > 0) list = list " " line
    if (list != "") printf "\nMissing file, start-up to the error text on stderr (no display): median %.1f ms.\n", median(list) * 1000
  }' "$raw"
echo
echo "Raw figures: $raw"
