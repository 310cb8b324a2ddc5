#!/usr/bin/env bash
# Soaks one real server: starts loomsim on the bundled cushion sample in a
# private scratch folder, sends REQUESTS requests with loomsim-send from
# CLIENTS concurrent clients while STALLED clients hold connections open
# (half send nothing, half trickle a request that never ends), and watches the
# server's resident size and descriptors.
#
#   scripts/soak.sh [REQUESTS [CLIENTS [STALLED]]]      (10000, 4, 4)
#
# One request in 20 is deliberately bad and must be answered REJECTED; every
# other one must be answered "OK <its output file>". The first tenth of the
# requests (at most 500) warms the server up; the resident size and the
# descriptor count after it are the baseline.
#
# Prints failures, the resident size and descriptor count at intervals, the
# files left behind (anything in the output folders that is not a requested
# picture, new files in the server's temporary, runtime and per-user data
# folders) and a final "soak:" summary line. Exit status 1 when a request
# failed, the server died, the resident size grew by more than
# LOOMSIM_SOAK_RSS_DRIFT_KB (default 16384) from the baseline to the end, the
# descriptor count did not come back to the baseline, or files were left
# behind; 2 for a usage or set-up error.
#
# Environment: LOOMSIM_BUILD_DIR (default: build), LOOMSIM_SOAK_INTERVAL
# (seconds between samples, default 5), LOOMSIM_SOAK_KEEP=1 keeps the scratch
# folder (it is always kept after a failure); LOOMSIM_THREADS and
# LOOMSIM_IDLE_MS are passed to the server, OMP_WAIT_POLICY defaults to
# passive. Before the baseline and at the end one extra probe request is sent
# alone, so that both resident sizes are taken in the same quiet state.
# Uses only the public interface (loomsim, loomsim-send, sim.ini, the socket),
# so it works whatever the server does inside.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${LOOMSIM_BUILD_DIR:-$here/build}
bin=$build/bin
requests=${1:-10000}
clients=${2:-4}
stalled=${3:-4}
interval=${LOOMSIM_SOAK_INTERVAL:-5}
drift_limit=${LOOMSIM_SOAK_RSS_DRIFT_KB:-16384}
for v in "$requests" "$clients" "$stalled" "$interval" "$drift_limit"; do
  case $v in ''|*[!0-9]*) echo "soak: arguments and limits must be whole numbers: $v" >&2; exit 2 ;; esac
done
if [ "$requests" -lt 1 ] || [ "$clients" -lt 1 ] || [ "$interval" -lt 1 ]; then
  echo "soak: REQUESTS, CLIENTS and the interval must be at least 1" >&2
  exit 2
fi
for p in loomsim loomsim-send loomsim-dzt; do
  [ -x "$bin/$p" ] || { echo "soak: $bin/$p is missing; build first (scripts/setup.sh)" >&2; exit 2; }
done
command -v perl >/dev/null || { echo "soak: perl is needed for the stalled clients" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/loomsim-soak.XXXXXX")
mkdir -p "$scratch"/{templates,patterns,sim,zoom,tmp,run,config,log}
chmod 700 "$scratch/run"
server=""
helpers=()
status=2
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  for p in "${helpers[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$server" ]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  if [ "${LOOMSIM_SOAK_KEEP:-0}" = 1 ] || [ "$status" != 0 ]; then echo "soak: scratch folder kept: $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT
# A server of its own: private temporary, runtime and per-user data folders,
# so it neither meets nor disturbs another server on this machine.
export TMPDIR=$scratch/tmp XDG_RUNTIME_DIR=$scratch/run XDG_CONFIG_HOME=$scratch/config LOOMSIM_INI=$scratch/sim.ini
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
# Idle render threads sleep instead of spinning, for a machine shared with
# the clients (and whatever else runs).
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}

"$bin/loomsim-dzt" build "$here/samples/cushion.json" "$scratch/templates/cushion.dzt" >/dev/null
cp "$here/samples/patterns/woven_check.png" "$scratch/patterns/"
cat >"$scratch/sim.ini" <<INI
[Directory]
Pattern=$scratch/patterns/
InPath=$scratch/templates/
OutPathForSim=$scratch/sim/
OutPathForZoom=$scratch/zoom/

[Size]
SimWidth=800
SimHeight=600
ZoomWidth=200
ZoomHeight=150
INI

"$bin/loomsim" 2>"$scratch/log/server.err" &
server=$!
socket=$scratch/run/Sim
for _ in $(seq 1 100); do
  [ -S "$socket" ] && break
  kill -0 "$server" 2>/dev/null || { echo "soak: the server did not start: $(head -c 500 "$scratch/log/server.err")" >&2; exit 2; }
  sleep 0.1
done
[ -S "$socket" ] || { echo "soak: the server made no socket at $socket" >&2; exit 2; }

# What exists once the server is up; anything new at the end is left over.
snapshot() { find "$scratch/tmp" "$scratch/run" "$scratch/config" "$scratch/templates" "$scratch/patterns" -mindepth 1 | sort; }
snapshot >"$scratch/log/before"

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$server/status" 2>/dev/null || echo 0; }
fd_count() { find "/proc/$server/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# Request i: one in 20 is bad (a table of rejections, each with an output
# name that must never appear), the others vary the mode and the items.
bad=(
  "9001 2 cushion.dzt"
  "9002 0 missing.dzt woven_check.png;0;1;0"
  "x9003 0 cushion.dzt"
  "9004 0 cushion.dzt woven_check.png;0;9;0"
  "9005 0 ../templates/cushion.dzt"
  "9006 0 cushion.dzt nothere.png;0;1;0"
  "9007 1 cushion.txt"
  "9008 0"
  "9009 0 cushion.dzt woven_check.png;0;x;0"
  "9010 1 /etc/cushion.dzt"
)
request_words() {
  local i=$1
  if [ $((i % 20)) -eq 7 ]; then
    echo "${bad[$(((i / 20) % ${#bad[@]}))]}"
    return
  fi
  local name=$((i % 64)) mode=$(((i / 3) % 2))
  case $((i % 3)) in
    0) echo "$name $mode cushion.dzt woven_check.png;0;1;0" ;;
    1) echo "$name $mode cushion.dzt woven_check.png;0;1;0 woven_check.png;1;0;0" ;;
    *) echo "$name $mode cushion.dzt" ;;
  esac
}
expected_line() {
  local name mode
  read -r name mode _ <<<"$1"
  if [ "$mode" = 0 ]; then echo "OK $scratch/sim/$name.jpg"; else echo "OK $scratch/zoom/$name.jpg"; fi
}

# One client: requests first, first + step, ... below last. One line per
# request in its log; failures also in its failure file.
client() {
  local c=$1 first=$2 last=$3 step=$4 i words line rc want
  for ((i = first; i < last; i += step)); do
    words=$(request_words "$i")
    rc=0
    # shellcheck disable=SC2086  # the words are meant to be split
    line=$("$bin/loomsim-send" $words 2>"$scratch/log/send-$c.err") || rc=$?
    line=${line%%$'\n'*}
    [ -n "$line" ] || line="no status line; $(head -c 300 "$scratch/log/send-$c.err")"
    if [ $((i % 20)) -eq 7 ]; then
      if [ "$rc" -eq 1 ] && [[ $line == REJECTED* ]]; then echo "$i ok"; else
        echo "$i FAIL"; echo "request $i [$words]: expected REJECTED, got exit $rc: $line" >>"$scratch/log/failures-$c"
      fi
    else
      want=$(expected_line "$words")
      if [ "$rc" -eq 0 ] && [ "$line" = "$want" ]; then echo "$i ok"; else
        echo "$i FAIL"; echo "request $i [$words]: expected $want, got exit $rc: $line" >>"$scratch/log/failures-$c"
      fi
    fi
  done >>"$scratch/log/client-$c"
}

# Runs requests [from, to) on the concurrent clients and samples the server
# while they run.
run_phase() {
  local from=$1 to=$2 c pids=()
  for ((c = 0; c < clients; c++)); do
    client "$c" $((from + c)) "$to" "$clients" &
    pids+=($!)
  done
  local running=1
  while [ $running = 1 ]; do
    running=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && running=1; done
    [ $running = 1 ] || break
    sample
    for ((t = 0; t < interval * 10 && running; t++)); do
      sleep 0.1
      running=0
      for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && running=1; done
    done
  done
  for p in "${pids[@]}"; do wait "$p" || true; done
}

# Lines in the log files matching a pattern (0 when there are none).
count_lines() { find "$scratch/log" -name "$1" -exec cat {} + | wc -l; }

started=$(date +%s)
max_fds=0
sample() {
  local sent rss fds
  sent=$(count_lines 'client-*')
  rss=$(rss_kb)
  fds=$(fd_count)
  [ "$fds" -gt "$max_fds" ] && max_fds=$fds
  printf 'soak: %5ss %7s/%s requests  rss %7s kB  fds %4s\n' $(($(date +%s) - started)) "$sent" "$requests" "$rss" "$fds"
  echo "$(($(date +%s) - started)) $sent $rss $fds" >>"$scratch/log/samples"
}

# Stalled clients: half connect and send nothing, half send one byte of a
# request every two seconds and never finish it. Either reconnects when the
# server drops it, and counts the drops.
stall() {
  local kind=$1 n=$2
  exec perl -MIO::Socket::UNIX -MIO::Select -e '
    my ($path, $kind, $tally) = @ARGV;
    $SIG{PIPE} = "IGNORE";
    my $drops = 0;
    while (1) {
      my $s = IO::Socket::UNIX->new(Peer => $path);
      unless ($s) { sleep 1; next; }
      my $sel = IO::Select->new($s);
      my $buf;
      while (1) {
        if ($sel->can_read(2)) { last unless sysread($s, $buf, 4096); }
        elsif ($kind eq "trickle") { last unless defined syswrite($s, "7"); }
      }
      close $s;
      $drops++;
      my $t;
      if (open($t, ">", $tally)) { print $t "$drops\n"; close $t; }
    }' "$socket" "$kind" "$scratch/log/stalled-$n"
}

warm=$((requests / 10))
[ "$warm" -gt 500 ] && warm=500
echo "soak: $requests requests, $clients clients, $stalled stalled clients; server pid $server; scratch $scratch"
# The resident size of a busy server swings by the working pictures of the
# renders in flight; compare it in the same quiet state each time: after one
# and the same request sent alone, with the server idle.
probe=(63 0 cushion.dzt "woven_check.png;0;1;0")
quiet_rss() {
  local line
  line=$("$bin/loomsim-send" "${probe[@]}" 2>/dev/null) || true
  [ "$line" = "OK $scratch/sim/63.jpg" ] || echo "probe [${probe[*]}]: $line" >>"$scratch/log/failures-probe"
  sleep 1
  rss_kb
}

run_phase 0 "$warm"
base_rss=$(quiet_rss)
base_fds=$(fd_count)
echo "soak: baseline after $warm requests: rss $base_rss kB, fds $base_fds"

for ((s = 0; s < stalled; s++)); do
  if [ $((s % 2)) = 0 ]; then stall silent "$s" & else stall trickle "$s" & fi
  helpers+=($!)
done
run_phase "$warm" "$requests"
sample

# Let the stalled clients go and give the server time to close their
# connections before the final figures.
for p in "${helpers[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
helpers=()
for _ in $(seq 1 100); do
  [ "$(fd_count)" -le "$base_fds" ] && break
  sleep 0.1
done
end_rss=$(quiet_rss)
end_fds=$(fd_count)
elapsed=$(($(date +%s) - started))

status=0
alive=yes
kill -0 "$server" 2>/dev/null || { alive=no; status=1; }
failures=$(count_lines 'failures-*')
answered=$(count_lines 'client-*')
if [ "$failures" -gt 0 ]; then
  echo "soak: failures (first 20 of $failures):"
  find "$scratch/log" -name 'failures-*' -exec cat {} + | head -n 20 | sed 's/^/  /' || true
  status=1
fi
[ "$answered" -eq "$requests" ] || { echo "soak: $answered of $requests requests were sent"; status=1; }
drift=$((end_rss - base_rss))
if [ "$drift" -gt "$drift_limit" ]; then echo "soak: resident size grew by $drift kB (limit $drift_limit kB)"; status=1; fi
fd_growth=$((end_fds - base_fds))
if [ "$fd_growth" -gt 0 ]; then
  echo "soak: $fd_growth more descriptors than at the baseline:"
  find "/proc/$server/fd" -mindepth 1 -maxdepth 1 -printf '  %f -> %l\n' 2>/dev/null | tail -n 20
  status=1
fi

# Left over: anything in the output folders but the pictures of good
# requests, and anything new in the other folders of the server.
{
  find "$scratch/sim" "$scratch/zoom" -mindepth 1 | grep -Ev '/(sim|zoom)/[0-9]+\.jpg$' || true
  find "$scratch/sim" "$scratch/zoom" -mindepth 1 -name '9[0-9][0-9][0-9].jpg' || true
  snapshot | comm -13 "$scratch/log/before" - || true
} >"$scratch/log/leftovers"
leftovers=$(wc -l <"$scratch/log/leftovers")
if [ "$leftovers" -gt 0 ]; then
  echo "soak: files left behind:"
  head -n 20 "$scratch/log/leftovers" | sed 's/^/  /'
  status=1
fi
drops=0
for f in "$scratch"/log/stalled-*; do [ -f "$f" ] && drops=$((drops + $(tail -n 1 "$f"))); done
[ "$alive" = yes ] || echo "soak: the server died: $(tail -c 500 "$scratch/log/server.err")"

echo "soak: $answered requests in ${elapsed}s, $failures failures; rss $base_rss -> $end_rss kB (drift $drift kB, limit $drift_limit); fds $base_fds -> $end_fds (max $max_fds); stalled connections dropped by the server: $drops; leftovers $leftovers; server alive: $alive; $([ $status = 0 ] && echo PASS || echo FAIL)"
exit $status
