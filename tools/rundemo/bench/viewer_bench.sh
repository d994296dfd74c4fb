#!/usr/bin/env bash
# One measurement of bench/viewer, run under an X server of its own: CPU time of the viewer
# and the device host over SECONDS of live TV in a 960 x 540 picture, then of ffplay showing
# the same capture at that size. Prints "viewer <ticks> <picture 0|1> ffplay <ticks> hz <ticks per s>".
# usage: viewer_bench.sh BIN_DIR CAPTURE SECONDS
set -euo pipefail
bin=$1 capture=$2 seconds=$3
home=$(mktemp -d "${TMPDIR:-/tmp}/vantra-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT
export VANTRA_HOME=$home VANTRA_RUN_HARNESS=1 VANTRA_RUN_OUT=$home/out
ticks() { local t=0; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo $t; }
wait_for() { for _ in $(seq $(($2 * 10))); do eval "$1" && return 0; sleep 0.1; done; return 1; }

printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data]\n"Country"="Australia"\n' >"$home/seed.reg"
"$bin/vantra-regedit" --import "$home/seed.reg" 'HKCU\Software\Velmo\OskaHDTV\Data' >/dev/null
# The suite's plug-ins, as scripts/run registers them (test fixtures left out).
suite=()
for f in "$bin"/../plugins/*.so; do [ -e "$bin/../test-plugins/$(basename "$f")" ] || suite+=("$f"); done
[ ${#suite[@]} -eq 0 ] || "$bin/vantra-register" "${suite[@]}" >/dev/null
"$bin/vantra-devhost" --board "$bin/boards/default.board" >"$home/devhost.log" 2>&1 &
host=$!
pids+=("$host")
wait_for "grep -q 'devices up' '$home/devhost.log'" 30
"$bin/VantraHDTV" --window >"$home/viewer.log" 2>&1 &
viewer=$!
pids+=("$viewer")
# The display window at 968 x 548 (a 4-pixel frame around a 960 x 540 picture).
wait_for "xdotool search --name '^HDTVDisplay\$' >/dev/null 2>&1" 60
xdotool search --name '^HDTVDisplay$' windowsize 968 548 >/dev/null 2>&1 || true
# After the first-start scan the viewer plays live; the harness writes live.png two seconds
# after the first picture (or ten seconds after the start without one, saying so).
wait_for "grep -q 'first-start scan found' '$home/viewer.log'" 900
wait_for "[ -f '$home/out/live.json' ]" 60
sleep 3
picture=0
grep -q '"picture": true' "$home/out/live.json" && picture=1
t0=$(ticks "$viewer" "$host")
sleep "$seconds"
t1=$(ticks "$viewer" "$host")
kill -TERM "$viewer" "$host"

SDL_AUDIODRIVER=dummy ffplay -loglevel error -loop 0 -x 960 -y 540 "$capture" >/dev/null 2>&1 &
player=$!
pids+=("$player")
sleep 3
f0=$(ticks "$player")
sleep "$seconds"
f1=$(ticks "$player")
echo "viewer $((t1 - t0)) $picture ffplay $((f1 - f0)) hz $(getconf CLK_TCK)"
