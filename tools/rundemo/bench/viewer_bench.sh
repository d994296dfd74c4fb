#!/usr/bin/env bash
# One measurement of bench/viewer, run under an X server of its own: CPU time of the viewer
# and the device host over SECONDS of live TV in a 960 x 540 picture, counted from once the
# picture is up, then of ffplay showing the same capture at that size. Prints
# "viewer <ticks> <picture 0|1> ffplay <ticks> hz <ticks per s> start <ms> scan <ms> window <w>x<h>":
# start is the viewer's start to its first picture, scan the first-start scan on its own,
# window the display window's size while measured.
# With VANTRA_BENCH_KEYS set to a folder, the viewer stays up after the measured span: the
# script writes the harness's out folder to KEYS/ready and goes on once KEYS/done exists, so
# the caller can press keys and take shots meanwhile.
# usage: viewer_bench.sh BIN_DIR CAPTURE SECONDS
set -euo pipefail
bin=$1 capture=$2 seconds=$3
seed=$(cd "$(dirname "$0")/../../../scripts/seed" && pwd)
# VANTRA_BENCH_HOME names a home made by the caller (who then reaches the viewer's windows,
# which are found per home) and removes it; else one of our own.
own_home=0
home=${VANTRA_BENCH_HOME:-}
[ -n "$home" ] || { home=$(mktemp -d "${TMPDIR:-/tmp}/vantra-bench.XXXXXX"); own_home=1; }
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ "$own_home" = 0 ] || rm -rf "$home"
}
trap cleanup EXIT
export VANTRA_HOME=$home VANTRA_RUN_HARNESS=1 VANTRA_RUN_OUT=$home/out
ticks() { local t=0; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo $t; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
wait_for() { for _ in $(seq $(($2 * 20))); do eval "$1" && return 0; sleep 0.05; done; return 1; }
fail() { echo "$1" >&2; sed 's/^/  /' "$home/viewer.log" >&2 2>/dev/null || true; exit 1; }

# Seeded as scripts/run seeds a new home: country Australia for the viewer and, machine-wide,
# for the drivers (which bounds the first-start scan to the plan's band).
"$bin/vantra-regedit" --import "$seed/viewer.reg" 'HKCU\Software\Velmo\OskaHDTV\Data' >/dev/null
"$bin/vantra-regedit" --import "$seed/machine.reg" 'HKLM\Software\Velmo\VantraHDTV' >/dev/null
# The suite's plug-ins, as scripts/run registers them (test fixtures left out).
suite=()
for f in "$bin"/../plugins/*.so; do [ -e "$bin/../test-plugins/$(basename "$f")" ] || suite+=("$f"); done
[ ${#suite[@]} -eq 0 ] || "$bin/vantra-register" "${suite[@]}" >/dev/null
"$bin/vantra-devhost" --board "$bin/boards/default.board" >"$home/devhost.log" 2>&1 &
host=$!
pids+=("$host")
wait_for "grep -q 'devices up' '$home/devhost.log'" 30 || fail "the device host did not come up"
started=$(now_ms)
"$bin/VantraHDTV" --window >"$home/viewer.log" 2>&1 &
viewer=$!
pids+=("$viewer")
# The first-start scan, then live TV on the first channel found. The harness writes live.json
# ten seconds after the start without a picture (saying so), and again two seconds after the
# first picture: only a record with the picture counts.
wait_for "grep -q '^first-start scan\$' '$home/viewer.log'" 60 || fail "the viewer did not start its scan"
scan0=$(now_ms)
wait_for "grep -q 'first-start scan found' '$home/viewer.log'" 900 || fail "the first-start scan did not end"
scan1=$(now_ms)
# Nothing is stored before OK in the settings window: the harness presses it.
wait_for "'$bin/vantra-demo' --press-settings-ok" 30 || fail "the settings window took no OK"
wait_for "grep -q '\"picture\": true' '$home/out/live.json' 2>/dev/null" 300 || fail "no picture after the scan"
first=$(($(now_ms) - 2000))
picture=1
# The display window at 968 x 548 (a 4-pixel frame around a 960 x 540 picture), set once the
# picture is up since the renderer may make its window anew for the channel's video.
wait_for "xdotool search --name '^HDTVDisplay\$' >/dev/null 2>&1" 30 || fail "no display window"
for w in $(xdotool search --name '^HDTVDisplay$'); do xdotool windowsize "$w" 968 548 >/dev/null 2>&1 || true; done
wait_for "[ -f '$home/out/live-clean.json' ]" 30 || true
sleep 2
size=$(xwininfo -name HDTVDisplay 2>/dev/null | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
t0=$(ticks "$viewer" "$host")
sleep "$seconds"
kill -0 "$viewer" 2>/dev/null || fail "the viewer ended while measured"
t1=$(ticks "$viewer" "$host")
if [ -n "${VANTRA_BENCH_KEYS:-}" ]; then
  echo "$home/out" >"$VANTRA_BENCH_KEYS/ready"
  wait_for "[ -f '$VANTRA_BENCH_KEYS/done' ]" 900 || true
fi
kill -TERM "$viewer" "$host"

SDL_AUDIODRIVER=dummy ffplay -loglevel error -loop 0 -x 960 -y 540 "$capture" >/dev/null 2>&1 &
player=$!
pids+=("$player")
sleep 3
f0=$(ticks "$player")
sleep "$seconds"
f1=$(ticks "$player")
echo "viewer $((t1 - t0)) $picture ffplay $((f1 - f0)) hz $(getconf CLK_TCK) start $((first - started)) scan $((scan1 - scan0)) window ${size:-unknown}"
