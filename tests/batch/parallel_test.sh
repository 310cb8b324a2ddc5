#!/usr/bin/env bash
# The expanded requests through GNU parallel in chunks, each chunk one
# loomsim-render --batch process: a failure is injected, the job log marks
# its chunk, and --resume-failed reruns only that chunk once the cause is
# gone. The outputs equal a serial run's.
set -euo pipefail
source "$(dirname "$0")/common.sh"
if ! command -v parallel >/dev/null; then
  echo "SKIPPED: GNU parallel is not installed (Debian package parallel; scripts/setup.sh installs it)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make_collection "$work" 3 2 '["sim","zoom"]'  # 12 requests, 1006 and 1007 use d1c1.ppm
b=$bin/loomsim-batch
cd "$work"
"$b" expand manifest.json >requests.txt
LOOMSIM_THREADS=2 "$bin/loomsim-render" --ini sim.ini --batch requests.txt >/dev/null || fail "serial render"
output_digests "$work" >serial.sha
rm -f out/sim/*.jpg out/zoom/*.jpg

run_parallel() {
  "$b" expand manifest.json |
    LOOMSIM_THREADS=1 parallel --will-cite --pipe -N3 -j4 --joblog joblog --resume-failed \
      "$bin/loomsim-render" --ini "$work/sim.ini" --batch - >>status.txt
}

mv pat/d1c1.ppm held.ppm
set +e
run_parallel
rc=$?
set -e
# parallel's exit status is the number of failed jobs; loomsim-render exits
# 1 for a chunk with any failed line, so the whole chunk counts as failed.
[ $rc -eq 1 ] || fail "parallel should report one failed chunk, gave $rc"
[ "$(grep -c '^OK ' status.txt)" -eq 10 ] || fail "expected 10 OK lines: $(cat status.txt)"
[ "$(grep -c '^REJECTED pattern item 1: pattern not found' status.txt)" -eq 2 ] || fail "expected 2 failures"
# Job log: 4 chunks, chunk 3 (lines 7-9: 1006, 1007, 1008) failed.
[ "$(awk 'NR>1' joblog | wc -l)" -eq 4 ] || fail "job log should hold 4 chunks"
[ "$(awk 'NR>1 && $7!=0 {print $1}' joblog)" = 3 ] || fail "chunk 3 should be the failed one: $(cat joblog)"
[ ! -e out/sim/1006.jpg ] || fail "a failed request wrote its output"

mv held.ppm pat/d1c1.ppm
: >status.txt
run_parallel || fail "resumed run failed"
# Only chunk 3 ran again, all three of its lines (1008 had succeeded before).
[ "$(wc -l <status.txt)" -eq 3 ] || fail "resume should rerun one chunk of three: $(cat status.txt)"
grep -q '/1006.jpg$' status.txt && grep -q '/1007.jpg$' status.txt && grep -q '/1008.jpg$' status.txt || fail "wrong chunk resumed"
[ "$(awk 'NR>1' joblog | wc -l)" -eq 5 ] || fail "job log should gain one line"

# A third run has nothing left to do.
: >status.txt
run_parallel || fail "third run failed"
[ ! -s status.txt ] || fail "nothing should run a third time"

output_digests "$work" | cmp -s - serial.sha || fail "outputs differ from the serial run"
echo "batch parallel test passed"
