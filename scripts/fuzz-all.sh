#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, fuzzes every target with its
# committed corpus, merges the inputs that add coverage back into
# fuzz/corpus/<target>, and prints one line per target.
#
#   scripts/fuzz-all.sh [SECONDS_PER_TARGET [PARALLEL_JOBS]]
#
# SECONDS_PER_TARGET defaults to 3600, PARALLEL_JOBS (targets fuzzed at the
# same time, about one core each, also the build's -j) to 4.
# Environment:
#   LOOMSIM_FUZZ_BUILD_DIR  build folder (default: build-fuzz)
#   LOOMSIM_FUZZ_TARGETS    targets to run (default: every fuzz/<name>.cmake)
#   LOOMSIM_FUZZ_WORK       work folder for grown corpora, logs and crash
#                           files (default: a new folder under $TMPDIR, kept)
#   LOOMSIM_FUZZ_MERGE=0    leave fuzz/corpus untouched
#   LOOMSIM_FUZZ_FORK       fuzzing processes per target (default 1): N of
#                           them give N CPU-seconds per second
#
# Each target runs in libFuzzer's fork mode (one job unless told), so a crash, timeout
# or out-of-memory input is saved and fuzzing goes on for the whole time.
# Inputs that fail are kept in the work folder; a fixed one belongs in
# fuzz/crashes/<target>/, where CTest replays it. Exit status: 0 when no
# target found anything, 1 when some target left a crash file or did not run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-3600}
parallel=${2:-4}
build=${LOOMSIM_FUZZ_BUILD_DIR:-$here/build-fuzz}
merge=${LOOMSIM_FUZZ_MERGE:-1}
fork=${LOOMSIM_FUZZ_FORK:-1}
case $fork in ''|*[!0-9]*|0) echo "fuzz-all: LOOMSIM_FUZZ_FORK must be a positive number: $fork" >&2; exit 2 ;; esac
case $seconds in ''|*[!0-9]*) echo "fuzz-all: SECONDS_PER_TARGET must be a number: $seconds" >&2; exit 2 ;; esac
case $parallel in ''|*[!0-9]*|0) echo "fuzz-all: PARALLEL_JOBS must be a positive number: $parallel" >&2; exit 2 ;; esac

if [ -n "${LOOMSIM_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$LOOMSIM_FUZZ_TARGETS"
else
  targets=()
  for f in "$here"/fuzz/*.cmake; do
    grep -q '^loomsim_fuzz_target(' "$f" && targets+=("$(basename "$f" .cmake)")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz-all: no fuzz targets found" >&2; exit 2; }

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz-all: clang and its fuzzer runtime are needed; scripts/setup.sh installs them" >&2
  exit 2
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DLOOMSIM_FUZZ=ON -DLOOMSIM_BENCH=OFF >/dev/null
fi
names=()
for t in "${targets[@]}"; do names+=("fuzz_$t"); done
echo "fuzz-all: building ${names[*]} in $build"
if ! cmake --build "$build" -j"$parallel" --target "${names[@]}" >"$build/fuzz-build.log" 2>&1; then
  grep -E -A3 'error|Error' "$build/fuzz-build.log" | head -n 40 >&2
  echo "fuzz-all: build failed; full log in $build/fuzz-build.log" >&2
  exit 1
fi

work=${LOOMSIM_FUZZ_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/loomsim-fuzz.XXXXXX")}
mkdir -p "$work"
echo "fuzz-all: ${#targets[@]} targets, ${seconds}s each with $fork process(es), $parallel at a time; work folder $work"

# One target: fuzz into a grown corpus of its own, then merge.
run_target() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/grown" "$dir/artifacts" "$dir/tmp"
  local seeds=("$here/fuzz/corpus/$t")
  [ -d "$here/fuzz/crashes/$t" ] && seeds+=("$here/fuzz/crashes/$t")
  local rc=0
  # The toolkit target writes a scratch file per process; keep it here.
  (cd "$dir" && TMPDIR=$dir/tmp "$build/bin/fuzz_$t" -fork="$fork" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
     -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
     -artifact_prefix="$dir/artifacts/" "$dir/grown" "${seeds[@]}" >"$dir/fuzz.log" 2>&1) || rc=$?
  echo "$rc" >"$dir/fuzz.rc"
  local before after
  before=$(find "$here/fuzz/corpus/$t" -type f | wc -l)
  if [ "$merge" = 1 ] && [ -n "$(ls -A "$dir/grown")" ]; then
    # Keeps every committed input and adds a small set of grown ones that
    # covers the edges the committed corpus misses (a greedy set cover, edges
    # without hit counts): what gets committed stays a few hundred files.
    (cd "$dir" && TMPDIR=$dir/tmp "$build/bin/fuzz_$t" -set_cover_merge=1 -use_counters=0 -rss_limit_mb=2048 -timeout=10 \
       -artifact_prefix="$dir/artifacts/merge-" "$here/fuzz/corpus/$t" "$dir/grown" >"$dir/merge.log" 2>&1) ||
      echo "merge failed" >"$dir/merge.failed"
  fi
  after=$(find "$here/fuzz/corpus/$t" -type f | wc -l)
  echo $((after - before)) >"$dir/new-files"
}

pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  echo "fuzz-all: fuzzing $t"
  run_target "$t" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done

status=0
printf '\n%-10s %12s %10s %8s %12s  %s\n' target runs new-files crashes corpus notes
for t in "${targets[@]}"; do
  dir=$work/$t
  # Fork mode prints "#<runs>: cov: ... oom/timeout/crash: a/b/c ..." after
  # each job; the last such line holds the totals.
  last=$(grep -E '^#[0-9]+: cov:' "$dir/fuzz.log" 2>/dev/null | tail -n 1 || true)
  runs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  crashes=$(find "$dir/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \
    -o -name 'slow-unit-*' -o -name 'merge-*' \) | wc -l)
  files=$(find "$here/fuzz/corpus/$t" -type f | wc -l)
  size=$(du -sk "$here/fuzz/corpus/$t" | cut -f1)
  notes=""
  rc=$(cat "$dir/fuzz.rc" 2>/dev/null || echo "?")
  [ "$rc" = 0 ] || notes+="fuzzer exit $rc; "
  [ -z "$runs" ] && { runs=0; notes+="no runs; "; }
  [ -f "$dir/merge.failed" ] && notes+="merge failed; "
  [ "$crashes" -gt 0 ] && notes+="see $dir/artifacts; "
  [ "$files" -gt 400 ] || [ "$size" -gt 6144 ] && notes+="corpus large; "
  printf '%-10s %12s %10s %8s %12s  %s\n' "$t" "$runs" "$(cat "$dir/new-files" 2>/dev/null || echo 0)" "$crashes" \
    "${files}f/${size}k" "$notes"
  if [ "$crashes" -gt 0 ] || [ "$rc" != 0 ] || [ "$runs" = 0 ]; then status=1; fi
done
echo "fuzz-all: logs, grown corpora and crash files in $work"
exit $status
