#!/usr/bin/env bash
# loomsim-batch run against a serial loomsim-render --batch of the same
# requests: worker processes and worker threads give the same bytes; a rerun
# skips what succeeded with unchanged inputs and retries failures; the
# contact sheet marks failures.
set -euo pipefail
source "$(dirname "$0")/common.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make_collection "$work" 3 2 '["sim","zoom"]'  # 12 requests
b=$bin/loomsim-batch
m=$work/manifest.json
ini=$work/sim.ini
results=$work/manifest.results.jsonl
cd "$work"

# The reference: one process, one request after the other.
"$b" expand "$m" >requests.txt
[ "$(wc -l <requests.txt)" -eq 12 ] || fail "expand gave $(wc -l <requests.txt) lines"
LOOMSIM_THREADS=2 "$bin/loomsim-render" --ini "$ini" --batch requests.txt >serial.status || fail "serial render"
output_digests "$work" >serial.sha
[ "$(wc -l <serial.sha)" -eq 12 ] || fail "serial run wrote $(wc -l <serial.sha) outputs"

clear_outputs() { rm -f "$work"/out/sim/*.jpg "$work"/out/zoom/*.jpg; }

summary() { tail -n 1 "$1"; }
expect_summary() {  # LOG RENDERED SKIPPED FAILED
  summary "$1" | grep -q "$2 rendered, $3 skipped (unchanged), $4 failed" || fail "expected $2 rendered, $3 skipped, $4 failed: $(summary "$1")"
}

for workers in processes threads; do
  clear_outputs
  rm -f "$results"
  "$b" run "$m" --ini "$ini" --jobs 3 --workers "$workers" >run.log || fail "$workers run failed: $(cat run.log)"
  expect_summary run.log 12 0 0
  output_digests "$work" | cmp -s - serial.sha || fail "$workers: outputs differ from the serial run"
  # Not a terminal: one plain line per request.
  [ "$(grep -c '^\[[0-9]*/12\] OK ' run.log)" -eq 12 ] || fail "$workers: expected 12 request lines"
  # The results file: one record per request with its output's SHA-256.
  [ "$(wc -l <"$results")" -eq 12 ] || fail "results file has $(wc -l <"$results") lines"
  python3 - "$results" <<'PY' 2>/dev/null || grep -q '"sha256":"[0-9a-f]\{64\}"' "$results" || fail "results lack hashes"
import hashlib, json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    assert r["ok"] and r["status"] == "OK " + r["output"], r
    assert hashlib.sha256(open(r["output"], "rb").read()).hexdigest() == r["sha256"], r
    assert r["seconds"] > 0 and r["inputs"] and r["template"] == "cushion.dzt" and r["pattern"].startswith("design")
PY
done

# Nothing changed: everything is skipped.
"$b" run "$m" --ini "$ini" >run.log || fail "rerun failed"
expect_summary run.log 0 12 0

# A deleted output is rendered again, and only that one.
rm out/sim/1000.jpg
"$b" run "$m" --ini "$ini" >run.log || fail "rerun after delete failed"
expect_summary run.log 1 11 0

# A missing pattern fails its two requests (sim and zoom); exit status 1.
mv pat/d1c1.ppm held.ppm
set +e
"$b" run "$m" --ini "$ini" >run.log
rc=$?
set -e
[ $rc -eq 1 ] || fail "a failed request should give exit status 1, got $rc"
expect_summary run.log 2 10 2
grep -q 'REJECTED pattern item 1: pattern not found: .*d1c1.ppm' run.log || fail "no failure line"

# The contact sheet shows all twelve with the two failures and their reason.
"$b" sheet "$results" sheet/index.html >sheet.log || fail "sheet failed"
[ -s sheet/index.png ] || fail "no sheet picture"
[ "$(grep -c 'class="card failed"' sheet/index.html)" -eq 2 ] || fail "sheet should mark two failures"
[ "$(grep -c 'class="card"' sheet/index.html)" -eq 10 ] || fail "sheet should show ten outputs"
grep -q 'FAILED: pattern item 1: pattern not found' sheet/index.html || fail "sheet lacks the reason"
grep -q 'src="../out/sim/1000.jpg"' sheet/index.html || fail "sheet links are not relative"
grep -q 'http' sheet/index.html && fail "sheet refers to something outside"

# The pattern is back: only the failures are retried.
mv held.ppm pat/d1c1.ppm
"$b" run "$m" --ini "$ini" >run.log || fail "retry failed"
expect_summary run.log 2 10 0

# Changed pattern bytes (same name, same size, same time stamp) re-render
# the requests that use it; a changed zoom size only the zoom requests.
cp pat/d2c0.ppm d2c0.orig
stamp=$(stat -c %y pat/d2c0.ppm)
printf '\x01' | dd of=pat/d2c0.ppm bs=1 seek=100 conv=notrunc status=none
touch -d "$stamp" pat/d2c0.ppm
"$b" run "$m" --ini "$ini" >run.log || fail "run after pattern change failed"
expect_summary run.log 2 10 0
cp d2c0.orig pat/d2c0.ppm
"$b" run "$m" --ini "$ini" >run.log || fail "run after pattern restore failed"
expect_summary run.log 2 10 0
sed -i 's/^ZoomWidth=200$/ZoomWidth=201/' "$ini"
"$b" run "$m" --ini "$ini" >run.log || fail "run after settings change failed"
expect_summary run.log 6 6 0
sed -i 's/^ZoomWidth=201$/ZoomWidth=200/' "$ini"
printf '\n[Company]\nName=Elsewhere\n' >>"$ini"  # does not shape any output
"$b" run "$m" --ini "$ini" >run.log || fail "run after settings restore failed"
expect_summary run.log 6 6 0
output_digests "$work" | cmp -s - serial.sha || fail "outputs after the reruns differ from the serial run"

# A render process that dies fails its requests with a line saying so.
set +e
"$b" run "$m" --ini "$ini" --results dead.jsonl --render /bin/false --jobs 2 >run.log
rc=$?
set -e
[ $rc -eq 1 ] || fail "dead workers should give exit status 1, got $rc"
expect_summary run.log 12 0 12
grep -q 'REJECTED render process exited with status 1 before answering' run.log || fail "no line for a dead worker"

# On a terminal: one progress line redrawn in place, failures on their own.
if command -v script >/dev/null; then
  rm -f out/sim/1000.jpg
  mv pat/d2c1.ppm held.ppm
  script -qec "'$b' run '$m' --ini '$ini' --jobs 2" /dev/null >tty.log || true
  mv held.ppm pat/d2c1.ppm
  tr '\r' '\n' <tty.log >tty.lines
  grep -q '9/12 done, 0 failed, .*/s, ? left' tty.lines || fail "no progress line on a terminal: $(cat tty.lines)"
  grep -q '1[01]/12 done, .* [0-9]*:[0-9][0-9] left' tty.lines || fail "no time left on a terminal: $(cat tty.lines)"
  grep -q '12/12 done, 2 failed' tty.lines || fail "the last progress line should count two failures: $(cat tty.lines)"
  grep -q '101[01] .*: REJECTED pattern item 1: pattern not found' tty.lines || fail "failures should get lines of their own"
  grep -q '^\[' tty.lines && fail "no plain request lines on a terminal"
fi

# Usage errors and unreadable inputs: exit status 2, nothing rendered.
for args in "run $m" "run $m --ini $work/none.ini" "run $work/none.json --ini $ini" "run $m --ini $ini --jobs 0" \
            "run $m --ini $ini --workers fibres" "expand $m --bogus" "collect $work"; do
  set +e
  "$b" $args >/dev/null 2>err.txt
  rc=$?
  set -e
  [ $rc -eq 2 ] || fail "'$args' gave exit status $rc, not 2"
  [ -s err.txt ] || fail "'$args' said nothing"
done
echo "batch run test passed"
