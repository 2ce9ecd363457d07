#!/usr/bin/env bash
# Makes an H.264 clip (Annex B) whose frames carry their own number: a black strip along the top
# with ten blocks, block k white when bit k of the frame number is set, over ffmpeg's moving test
# pattern. A reader takes the number off a screenshot by the blocks' brightness.
# A filter chain given as BACKGROUND is drawn over the pattern first; X264PARAMS (x264's own
# key=value:... settings, e.g. bframes=3:b-pyramid=normal) come after the others and win.
# HINT "no-reorder-hint" drops the reordering depth from the parameter sets (reorderhint.py), as
# many hardware encoders leave it out; "reorder-hint=N" makes them give a depth of N instead.
# Usage: numberedclip.sh OUT WIDTH HEIGHT FRAMES FPS BFRAMES KEYINT [BACKGROUND [X264PARAMS [HINT]]]
set -euo pipefail
out=$1 width=$2 height=$3 frames=$4 fps=$5 bframes=$6 keyint=$7 background=${8:-} params=${9:-}
hint=${10:-}
bits=10
strip=$((height / 8))
block=$((width / bits))
filter="${background:+$background,}drawbox=x=0:y=0:w=${width}:h=${strip}:color=black:t=fill"
for ((k = 0; k < bits; ++k)); do
    filter+=",drawbox=x=$((k * block)):y=0:w=${block}:h=${strip}:color=white:t=fill"
    filter+=":enable=mod(floor(n/$((1 << k)))\\,2)"
done
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=${width}x${height}:rate=${fps}" \
    -vf "$filter" -frames:v "$frames" -c:v libx264 -preset ultrafast -bf "$bframes" -g "$keyint" \
    -sc_threshold 0 ${params:+-x264-params "$params"} -pix_fmt yuv420p -f h264 "$out"
if [[ $hint == no-reorder-hint ]]; then
    python3 "$(dirname "$0")/reorderhint.py" "$out" "$out.tmp"
    mv "$out.tmp" "$out"
elif [[ $hint == reorder-hint=* ]]; then
    python3 "$(dirname "$0")/reorderhint.py" "$out" "$out.tmp" "${hint#reorder-hint=}"
    mv "$out.tmp" "$out"
fi
