#!/bin/bash
# Plays the same clips with Tolvenik and with its peers, alternating the
# players run by run, and prints medians and Tolvenik/peer ratios for wall
# overhead (wall time less the clip's length), CPU seconds (user + sys) and
# peak RSS, and for each clip with video the frames shown and dropped and the
# time to the first picture, as a markdown table on stdout.
#
#   bench/run.sh [--runs N] [--headless] [--player PATH] [--work DIR]
#                [--cores N] [--first-core K] [--nice N] [--clips LIST]
#
# --runs N        timed runs per player and clip (default 5), after one
#                 untimed warm-up run each
# --headless      no display at all; otherwise an Xvfb of our own is started
# --player PATH   the Tolvenik to measure (default: build/Tolvenik, built here
#                 if missing)
# --work DIR      where clips and raw figures go (default: build/bench)
# --cores N       run every player, and the X server, on N cores only
#                 (taskset -c K..K+N-1), as on a machine with N cores
# --first-core K  the first of those cores (default 0): on a shared machine,
#                 pick quiet ones (mpstat -P ALL 5 1)
# --nice N        run the players and the X server at this niceness, e.g. -10
#                 so that other work on a shared machine yields to them on
#                 their cores (default 0; below 0 needs root)
# --clips LIST    only the clips whose names contain one of the comma-
#                 separated words, e.g. 640x360,2160p30,missing (default all:
#                 h264-640x360.mp4 vp9-1280x720.webm vorbis.ogg
#                 h264-1920x1080p60.mp4 h264-3840x2160p30.mp4 missing)
#
# Frames, measured the way each player can tell them:
# - Tolvenik, gst-launch and gst-play: GStreamer's base sink logs each
#   buffer it renders ("rendering object", GST_DEBUG=basesink:5, written to a
#   file of its own, for clips with video only); the video sink is the one
#   whose caps are video/x-raw.
#   Frames shown are the buffers that sink rendered; frames dropped are the
#   clip's frames less those, wherever in the pipeline they were lost (QoS
#   drops in the decoder, the converter or the sink). The log adds about
#   ten lines a frame.
# - ffplay: its status line (-stats) counts the frames it dropped (fd=);
#   shown are the clip's frames less those. With no display it decodes no
#   video at all, so it has no figures then.
# - mpv: a small script of ours (Lua, which mpv runs itself) keeps the last
#   frame-drop-count and decoder-frame-drop-count; shown are the clip's
#   frames less both.
# Time to the first picture is measured alike for every player, outside
# it: bench/first-picture.c (built here) watches the X server's DAMAGE
# events for the first drawing that is not black (windows start black, and
# so does this Xvfb's root), from the player's start to the moment the
# picture reached the screen. It runs beside the players, not on their
# cores, and stops at that first picture. With no display there is none.
#
# Needs root for the first run when packages are missing: they are installed
# from Debian's archive with apt-get.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
runs=5
headless=0
player=""
work="$here/build/bench"
cores=""
first_core=0
only=""
niceness=0
usage="usage: $0 [--runs N] [--headless] [--player PATH] [--work DIR] [--cores N] [--first-core K] [--nice N] [--clips LIST]"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --headless) headless=1; shift ;;
    --player) player=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --first-core) first_core=$2; shift 2 ;;
    --clips) only=$2; shift 2 ;;
    --nice) niceness=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

# Each clip's length in seconds and its frames of video.
all_clips=(h264-640x360.mp4 vp9-1280x720.webm vorbis.ogg h264-1920x1080p60.mp4 h264-3840x2160p30.mp4 missing)
declare -A seconds=([h264-640x360.mp4]=5 [vp9-1280x720.webm]=5 [vorbis.ogg]=5
  [h264-1920x1080p60.mp4]=10 [h264-3840x2160p30.mp4]=6 [missing]=0)
declare -A frames=([h264-640x360.mp4]=125 [vp9-1280x720.webm]=125 [vorbis.ogg]=0
  [h264-1920x1080p60.mp4]=600 [h264-3840x2160p30.mp4]=180 [missing]=0)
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
mapfile -t packages < <(awk '!/^#/ && NF { for (i = 2; i <= NF; i++) if ($i == "bench") print $1 }' "$here/packages")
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
    make -C "$here/build" -j"$(nproc)" Tolvenik >&2
  fi
fi
player=$(realpath "$player")

mkdir -p "$work/clips"
clips="$work/clips"
watcher_bin="$work/first-picture"
if [ ! -x "$watcher_bin" ] || [ "$here/bench/first-picture.c" -nt "$watcher_bin" ]; then
  cc -O2 -o "$watcher_bin" "$here/bench/first-picture.c" -lX11 -lXdamage
fi
# mpv's dropped frames, kept while it plays: at the end of the file they are
# gone
mpv_frames="$work/mpv-frames.lua"
cat >"$mpv_frames" <<'EOF'
local counts = {}
for _, name in ipairs({"frame-drop-count", "decoder-frame-drop-count"}) do
  mp.observe_property(name, "number", function(_, value) if value then counts[name] = value end end)
end
mp.register_event("shutdown", function()
  io.stderr:write(string.format("bench-frames dropped %d\n",
    (counts["frame-drop-count"] or 0) + (counts["decoder-frame-drop-count"] or 0)))
end)
EOF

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
  # a black root, so that the first picture is the first drawing not black
  "${pin[@]}" Xvfb :$number -screen 0 1920x1080x24 -nolisten tcp -br >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=:$number
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
  xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start on $DISPLAY" >&2; exit 1; }
  mode="Xvfb $DISPLAY, 1920x1080x24"
fi
[ -n "$cores" ] && mode="$mode; players${xvfb_pid:+ and Xvfb} on cores $first_core-$last"
[ "$niceness" != 0 ] && mode="$mode; nice $niceness"

# --- the players ------------------------------------------------------------

# Each peer as it is ordinarily used; with no display, with its own way of
# playing without a window (GStreamer's automatic video sink hangs there). There is no sound card, so ffplay and mpv are
# given their null audio outputs, as GStreamer's automatic sink and Tolvenik
# do by themselves: sound is decoded and dropped in real time (without them
# ffplay refuses the audio-only clip and mpv ends it at once). Sets cmd to the
# command line.
gst_log="$work/gst.log"
command_for() {  # name file clip
  # the log only where there are frames to count: it costs the GStreamer
  # players time that the others would not spend
  local gst=()
  [ "${frames[$3]}" -gt 0 ] && gst=(env GST_DEBUG=basesink:5 GST_DEBUG_NO_COLOR=1 GST_DEBUG_FILE="$gst_log")
  case "$1" in
    Tolvenik) cmd=("${gst[@]}" "$player" "$2") ;;
    gst-launch) cmd=("${gst[@]}" gst-launch-1.0 -q playbin "uri=file://$2")
      [ $headless = 1 ] && cmd+=("video-sink=fakesink sync=true") ;;
    gst-play) cmd=("${gst[@]}" gst-play-1.0 -q "$2")
      [ $headless = 1 ] && cmd+=("--videosink=fakesink sync=true") ;;
    ffplay) cmd=(env SDL_AUDIODRIVER=dummy ffplay -v error -stats -autoexit "$2")
      [ $headless = 1 ] && cmd+=(-nodisp) ;;
    mpv) cmd=(mpv --really-quiet --ao=null --script="$mpv_frames" "$2")
      [ $headless = 1 ] && cmd+=(--vo=null) ;;
  esac
  # a player that hangs is stopped, and its figures show it
  cmd=("${pin[@]}" timeout -k 5 60 "${cmd[@]}")
}
players=(Tolvenik gst-launch gst-play ffplay mpv)

# Frames the player showed, from what it wrote while playing; "-" when it
# cannot tell.
frames_shown() {  # name clip stderr
  local total=${frames[$2]}
  case "$1" in
    Tolvenik|gst-launch|gst-play)
      awk -v total="$total" '
        function sink(line) { match(line, /:<[^>]+>/); return substr(line, RSTART + 2, RLENGTH - 3) }
        /gst_base_sink_event:<[^>]*> received event .*caps event: .*video\/x-raw/ { video[sink($0)] = 1 }
        /gst_base_sink_chain_unlocked:<.*rendering object/ { if (sink($0) in video) shown++ }
        END { print shown + 0 }' "$gst_log" ;;
    ffplay)
      local dropped
      dropped=$(tr '\r' '\n' <"$3" | sed -n 's/.*fd= *\([0-9]*\).*/\1/p' | tail -n 1)
      if [ -n "$dropped" ] && [ $headless = 0 ]; then echo $((total - dropped)); else echo -; fi ;;
    mpv)
      local dropped
      dropped=$(sed -n 's/^bench-frames dropped \([0-9]*\)$/\1/p' "$3" | tail -n 1)
      if [ -n "$dropped" ]; then echo $((total - dropped)); else echo -; fi ;;
  esac
}

# How long the watcher of the screen waits for a first picture: longer than
# any player may run.
first_picture_wait=70

raw="$work/raw-$(date +%Y%m%d-%H%M%S).tsv"
: >"$raw"
measure() {  # clip name file run
  local out="$work/time.out" err="$work/stderr.$1.$2"
  # The X server answers a new client tens of milliseconds late when another
  # has just left; a player is seldom started that way, so none is here.
  sleep 0.3
  command_for "$2" "$3" "$1"
  rm -f "$gst_log"
  local watcher="" seen="$work/first-picture.out"
  if [ $headless = 0 ] && [ "${frames[$1]}" -gt 0 ]; then
    : >"$seen"
    "${watch_pin[@]}" "$watcher_bin" $first_picture_wait >"$seen" &
    watcher=$!
    for _ in $(seq 200); do grep -q ready "$seen" && break; sleep 0.01; done
  fi
  # GNU time's wall clock counts in 10 ms steps: too coarse for start-up
  local started=$EPOCHREALTIME
  /usr/bin/time -f '%U %S %M' -o "$out" "${cmd[@]}" </dev/null >/dev/null 2>"$err" || true
  local ended=$EPOCHREALTIME
  wall=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.4f", b - a }')
  # the last line: a failing player's exit status comes before it
  read -r user sys rss < <(tail -n 1 "$out")
  local shown=- dropped=- first=-
  if [ "${frames[$1]}" -gt 0 ]; then
    shown=$(frames_shown "$2" "$1" "$err")
    [ "$shown" != - ] && dropped=$((${frames[$1]} - shown))
  fi
  if [ -n "$watcher" ]; then
    # a picture shown just before the end may still be on its way
    for _ in $(seq 100); do kill -0 "$watcher" 2>/dev/null || break; sleep 0.01; done
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    local at
    at=$(grep -v ready "$seen" | tail -n 1)
    [ -n "$at" ] && first=$(awk -v a="$started" -v b="$at" 'BEGIN { printf "%.4f", b - a }')
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$4" "$wall" "$user" "$sys" "$rss" \
    "$shown" "$dropped" "$first" >>"$raw"
}

for clip in "${chosen[@]}"; do
  [ "$clip" = missing ] && continue
  for name in "${players[@]}"; do
    command_for "$name" "$clips/$clip" "$clip"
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
to_text="$work/to-text.txt"
: >"$to_text"
if wants missing; then
  saved_display=${DISPLAY-}
  unset DISPLAY
  absent="$work/no-such-movie.mp4"
  rm -f "$absent"
  for run in $(seq "$runs"); do
    for i in "${!players[@]}"; do
      name=${players[$(((i + run) % ${#players[@]}))]}
      measure missing "$name" "$absent" "$run"
    done
    start=$EPOCHREALTIME
    arrived=""
    while IFS= read -r line; do
      if [ -z "$arrived" ] && [[ $line == "error message: "* ]]; then arrived=$EPOCHREALTIME; fi
    done < <("${pin[@]}" "$player" "$absent" 2>&1 >/dev/null)
    [ -n "$arrived" ] && echo "$start $arrived" | awk '{ printf "%.4f\n", $2 - $1 }' >>"$to_text"
  done
  [ -n "$saved_display" ] && export DISPLAY=$saved_display
fi

# --- the table --------------------------------------------------------------

seconds_list=""
frames_list=""
for clip in "${chosen[@]}"; do
  seconds_list="$seconds_list $clip=${seconds[$clip]}"
  frames_list="$frames_list $clip=${frames[$clip]}"
done
echo "Tolvenik: $player; $mode; $runs runs each; $(nproc) cores; $(date -u +%Y-%m-%d)."
echo "Overhead is wall time less the clip's length (for the missing file: wall time)."
echo "Frames shown: each run, of the clip's frames; first picture: from the player's start."
echo
awk -F'\t' -v order="${players[*]}" -v to_text="$to_text" -v lengths="$seconds_list" \
    -v counts="$frames_list" '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    if (n == 0) return "-"
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function ratio(a, b) { return a != "-" && b != "-" && b > 0 ? sprintf("%.2f", a / b) : "-" }
  function keep(list, value) { return value == "-" ? list : list " " value }
  BEGIN {
    n = split(lengths, pairs, " "); for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); seconds[kv[1]] = kv[2] }
    n = split(counts, pairs, " "); for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); total[kv[1]] = kv[2] }
  }
  {
    key = $1 SUBSEP $2
    if (!($1 in seen)) { seen[$1] = 1; clips[++nclips] = $1 }
    over = $1 == "missing" ? $4 : $4 - seconds[$1]
    o[key] = o[key] " " over; c[key] = c[key] " " ($5 + $6); r[key] = r[key] " " ($7 / 1024)
    shown[key] = $8 == "-" ? shown[key] : shown[key] (shown[key] == "" ? "" : ", ") $8
    d[key] = keep(d[key], $9); f[key] = keep(f[key], $10)
  }
  END {
    n = split(order, names, " ")
    print "| clip | player | wall overhead s | CPU s | peak RSS MiB | frames shown | frames dropped | first picture s | Tolvenik/peer overhead | Tolvenik/peer CPU | Tolvenik/peer RSS | Tolvenik/peer first picture |"
    print "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
    for (k = 1; k <= nclips; k++) {
      clip = clips[k]
      own = clip SUBSEP names[1]
      mo = median(o[own]); mc = median(c[own]); mr = median(r[own]); mf = median(f[own])
      for (i = 1; i <= n; i++) {
        key = clip SUBSEP names[i]
        po = median(o[key]); pc = median(c[key]); pr = median(r[key]); pf = median(f[key])
        if (i == 1) ro = rc = rr = rf = ""
        else { ro = ratio(mo, po); rc = ratio(mc, pc); rr = ratio(mr, pr); rf = ratio(mf, pf) }
        frames_shown = total[clip] > 0 && shown[key] != "" ? shown[key] " of " total[clip] : "-"
        dropped = total[clip] > 0 ? median(d[key]) : "-"
        first = pf == "-" ? "-" : sprintf("%.3f", pf)
        printf "| %s | %s | %.3f | %.2f | %.1f | %s | %s | %s | %s | %s | %s | %s |\n", clip, names[i], po, pc, pr,
          frames_shown, dropped, first, ro, rc, rr, rf
      }
    }
    list = ""
    while ((getline line < to_text) > 0) list = list " " line
    if (list != "") printf "\nMissing file, start-up to the error text on stderr (no display): median %.1f ms.\n", median(list) * 1000
  }' "$raw"
echo
echo "Raw figures: $raw"
