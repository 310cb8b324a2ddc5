#!/usr/bin/env bash
# loomsim-batch slurm on a one-node cluster that this test starts on
# loopback: a job array in chunks renders a small manifest with the same
# bytes as a serial run; collect merges the task results; a failed request
# is retried by a second submission that holds only it.
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/slurm_cluster.sh"
work=$(mktemp -d)
cleanup() {
  stop_cluster
  rm -rf "$work"
}
trap cleanup EXIT
# A signal (a CTest timeout) ends the script through the EXIT trap too.
trap "exit 143" TERM INT HUP
if ! start_cluster "$work/cluster"; then
  echo "SKIPPED: no Slurm cluster here: $cluster_why"
  exit 77
fi

make_collection "$work" 2 2 '["sim","zoom"]'  # 8 requests; 1002 and 1003 use d0c1.ppm
b=$bin/loomsim-batch
cd "$work"
"$b" expand manifest.json >requests.txt
LOOMSIM_THREADS=2 "$bin/loomsim-render" --ini sim.ini --batch requests.txt >/dev/null || fail "serial render"
output_digests "$work" >serial.sha
rm -f out/sim/*.jpg out/zoom/*.jpg

mv pat/d0c1.ppm held.ppm
set +e
timeout 300 "$b" slurm manifest.json --ini sim.ini --chunk 3 --wait >slurm.log 2>&1
rc=$?
set -e
cat slurm.log
[ $rc -eq 1 ] || fail "a failed request should make the collected job fail, gave $rc"
grep -q '8 requests to render (0 skipped) in 3 array tasks of up to 3' slurm.log || fail "wrong split"
grep -q '8 of 8 requests reported, 2 failed, 0 missing, 0 duplicates' slurm.log || fail "collect did not see every task"
for t in 0 1 2; do
  [ -f manifest.slurm/results/task-$t.jsonl ] || fail "task $t left no results"
done
[ "$(grep -c '"ok":false' manifest.results.jsonl)" -eq 2 ] || fail "the merged results should hold the two failures"

mv held.ppm pat/d0c1.ppm
timeout 300 "$b" slurm manifest.json --ini sim.ini --chunk 3 --wait >slurm.log 2>&1 || fail "retry failed: $(cat slurm.log)"
grep -q '2 requests to render (6 skipped) in 1 array tasks' slurm.log || fail "the retry should hold only the failures: $(cat slurm.log)"
grep -q '2 of 2 requests reported, 0 failed' slurm.log || fail "retry not collected: $(cat slurm.log)"
[ "$(grep -c '"ok":true' manifest.results.jsonl)" -eq 8 ] || fail "the merged results should hold eight successes"

output_digests "$work" | cmp -s - serial.sha || fail "outputs differ from the serial run"
"$b" slurm manifest.json --ini sim.ini --chunk 3 | grep -q 'nothing to render' || fail "a third submission should have nothing to do"
echo "batch slurm test passed"
