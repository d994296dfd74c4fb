#!/bin/sh
# Runs inside xvfb-run: shows the controls' window, takes its picture from the X server and
# drives it with real pointer events (a slider drag, a held button).
set -e
dir=$1
showcase=$2
"$showcase" --serve "$dir" 2>"$dir/err" &
pid=$!
i=0
while [ ! -f "$dir/ready" ] && [ $i -lt 1200 ] && kill -0 "$pid" 2>/dev/null; do sleep 0.05; i=$((i + 1)); done
read -r wid sx sy bx by barx < "$dir/ready"
import -window "$wid" "ppm:$dir/x.ppm"
xdotool mousemove --window "$wid" "$sx" "$sy" mousedown 1 sleep 0.1 \
  mousemove --window "$wid" $((sx + 40)) "$sy" sleep 0.1 \
  mousemove --window "$wid" $((sx + 400)) "$sy" sleep 0.1 mouseup 1
sleep 0.2
xdotool mousemove --window "$wid" "$bx" "$by" sleep 0.2 mousedown 1 sleep 1.05 mouseup 1
sleep 0.3
kill "$pid"
wait "$pid" || true
