#!/bin/sh
# Remakes sample/sample.ogg: four seconds of a test picture and a tone.
set -e
cd "$(dirname "$0")"
gst-launch-1.0 -q \
  videotestsrc pattern=smpte num-buffers=100 \
  ! video/x-raw,width=480,height=270,framerate=25/1 \
  ! textoverlay text="Tolvenik" font-desc="Sans Bold 28" valignment=bottom \
  ! theoraenc bitrate=300 ! queue ! oggmux name=mux ! filesink location=sample.ogg \
  audiotestsrc wave=sine freq=440 volume=0.2 num-buffers=172 \
  ! audio/x-raw,rate=44100,channels=2 ! vorbisenc quality=0.2 ! queue ! mux.
