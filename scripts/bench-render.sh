#!/usr/bin/env bash
# Times loomsim-render on the reference request (4000 x 3000 scene, a
# 1000 x 1000 JPEG pattern on all eight regions, Sim output 1600 x 1200) in
# the default environment, with 2 threads and with all threads, and reports
# wall time and peak resident memory of each run (GNU time).
#
#   scripts/bench-render.sh [RUNS] [BIN_DIR]
#   BUSY=N scripts/bench-render.sh ...   N busy loops run beside it (stopped after)
#
# The figures are only as steady as the machine: run it more than once.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
bin=${2:-$here/build/bin}
[ -x "$bin/loomsim-render" ] || "$here/scripts/setup.sh" >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/loomsim-bench-render.XXXXXX")
busy_pids=()
cleanup() {
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/tpl" "$work/pat" "$work/out"
"$bin/loomsim-dzt" bench-scene reference "$work/tpl/reference.dzt" 2>/dev/null
"$bin/loomsim-dzt" pattern "$work/pat/pattern.jpg" 1000 2>/dev/null
cat >"$work/sim.ini" <<INI
[Directory]
Pattern=$work/pat/
InPath=$work/tpl/
OutPathForSim=$work/out/
OutPathForZoom=$work/out/
[Size]
SimWidth=1600
SimHeight=1200
INI
words=(7 0 reference.dzt)
for layer in 0 1 2 3; do words+=("pattern.jpg;1;$layer;0,1"); done

for ((i = 0; i < ${BUSY:-0}; i++)); do
  (while :; do :; done) &
  busy_pids+=($!)
done

one() {  # label, then environment assignments
  local label=$1; shift
  local t
  env "$@" /usr/bin/time -o "$work/time" -f '%e %M' "$bin/loomsim-render" --ini "$work/sim.ini" "${words[@]}" >/dev/null 2>&1 || true
  t=$(tail -n 1 "$work/time")
  awk -v l="$label" -v t="$t" 'BEGIN { split(t, a, " "); printf "%-14s wall %6.2f s   peak %6.0f MB\n", l, a[1], a[2] / 1024 }'
}
echo "loomsim-render, reference request, ${BUSY:-0} busy loops beside it, $(nproc) hardware threads"
for ((r = 1; r <= runs; r++)); do
  one "2 threads" LOOMSIM_THREADS=2
  one "all threads" LOOMSIM_THREADS=
done
