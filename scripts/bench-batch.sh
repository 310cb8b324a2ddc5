#!/usr/bin/env bash
# Throughput of one 200-request manifest on the cushion sample, rendered
# five ways in one run: serially (one loomsim-render --batch), with
# loomsim-batch run (worker processes and worker threads), with GNU parallel
# in chunks, and as a Slurm job array in chunks on a one-node cluster started
# here on loopback (skipped with a note when Slurm cannot run). Every way
# must give the same bytes as the serial run.
#
#   scripts/bench-batch.sh [BUILD_DIR]      (JOBS=N REQUESTS=200 to change)
#
# The figures are wall-clock times on a machine that may be busy with other
# work; repeat a run before reading much into small differences.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
export LOOMSIM_BIN_DIR=$build/bin LOOMSIM_SOURCE_DIR=$here
source "$here/tests/batch/common.sh"
source "$here/tests/batch/slurm_cluster.sh"
for p in loomsim-render loomsim-batch loomsim-dzt; do
  [ -x "$bin/$p" ] || { echo "bench-batch: $bin/$p is missing; build first (scripts/setup.sh)" >&2; exit 2; }
done
jobs=${JOBS:-$(nproc)}
requests=${REQUESTS:-200}
designs=$((requests / 4))
work=$(mktemp -d)
cleanup() {
  stop_cluster
  rm -rf "$work"
}
trap cleanup EXIT
# A signal (a CTest timeout) ends the script through the EXIT trap too.
trap "exit 143" TERM INT HUP

make_collection "$work" "$designs" 4 '["sim"]'
sed -i 's/^SimWidth=.*/SimWidth=800/; s/^SimHeight=.*/SimHeight=600/' "$work/sim.ini"
b=$bin/loomsim-batch
cd "$work"
"$b" expand manifest.json >requests.txt
total=$(wc -l <requests.txt)
echo "bench-batch: $total requests on the cushion sample, $(nproc) hardware threads, $jobs jobs; load before: $(cut -d' ' -f1-3 /proc/loadavg)"

clear_outputs() { rm -f "$work"/out/sim/*.jpg "$work"/out/zoom/*.jpg "$work"/*.results.jsonl; }
results=()
# measure LABEL COMMAND...: times the command on empty output folders and
# checks its outputs against the serial run.
measure() {
  local label=$1
  shift
  clear_outputs
  local t0 t1 secs
  t0=$(date +%s.%N)
  if ! "$@" >"$work/last.log" 2>&1; then
    echo "bench-batch: $label failed:" >&2
    tail -n 5 "$work/last.log" >&2
    exit 1
  fi
  t1=$(date +%s.%N)
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
  local same="same bytes"
  if [ -f serial.sha ]; then
    output_digests "$work" | cmp -s - serial.sha || { echo "bench-batch: $label gave different bytes" >&2; exit 1; }
  else
    output_digests "$work" >serial.sha
    [ "$(wc -l <serial.sha)" -eq "$total" ] || { echo "bench-batch: the serial run wrote $(wc -l <serial.sha) of $total" >&2; exit 1; }
    same="reference"
  fi
  results+=("$(printf '%-52s %8.1f s %8.2f requests/s   %s' "$label" "$secs" "$(awk -v n="$total" -v s="$secs" 'BEGIN {print n / s}')" "$same")")
  echo "${results[-1]}"
}

measure "serial: loomsim-render --batch (all threads)" "$bin/loomsim-render" --ini sim.ini --batch requests.txt
measure "loomsim-batch run --jobs $jobs (processes)" "$b" run manifest.json --ini sim.ini --jobs "$jobs" --workers processes
measure "loomsim-batch run --jobs $jobs (threads)" "$b" run manifest.json --ini sim.ini --jobs "$jobs" --workers threads
half=$(( (jobs + 1) / 2 ))
measure "loomsim-batch run --jobs $half --threads 2 (processes)" "$b" run manifest.json --ini sim.ini --jobs "$half" --threads 2 --workers processes
measure "loomsim-batch run --jobs $half --threads 2 (threads)" "$b" run manifest.json --ini sim.ini --jobs "$half" --threads 2 --workers threads
if command -v parallel >/dev/null; then
  measure "GNU parallel --pipe -N10 -j$jobs" sh -c "LOOMSIM_THREADS=1 parallel --will-cite --pipe -N10 -j$jobs '$bin/loomsim-render' --ini '$work/sim.ini' --batch - <requests.txt"
else
  results+=("GNU parallel: not installed")
fi
if start_cluster "$work/cluster"; then
  chunk=$(( (total + jobs - 1) / jobs ))
  measure "Slurm array, --chunk $chunk ($jobs tasks, 1 cpu each)" timeout 900 "$b" slurm manifest.json --ini sim.ini --chunk "$chunk" --wait
  stop_cluster
else
  results+=("Slurm: skipped, $cluster_why")
  echo "${results[-1]}"
fi
echo
echo "bench-batch summary ($total requests, load after: $(cut -d' ' -f1-3 /proc/loadavg)):"
printf '  %s\n' "${results[@]}"
