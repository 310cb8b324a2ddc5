#!/usr/bin/env bash
# Throughput of the server against separate processes, in one run:
#
#   1. the daemon (loomsim) with its default settings, fed the whole workload
#      at once by concurrent loomsim-send clients;
#   2. N single-thread loomsim-render processes under GNU parallel
#      (N = cores, or $1), one request each;
#   3. latency: 32 concurrent clients sending the workload through the daemon
#      again, p50 and p99 per request.
#
# The workload is 48 requests on the bundled cushion sample: 8 colourways of
# a woven check x 3 placements (cushion, backdrop, both) x Sim and Zoom. The
# files of runs 1 and 2 must be byte-identical; the script fails otherwise.
#
#   scripts/throughput.sh [PROCESSES]
#
# LOOMSIM_BUILD_DIR picks the build folder (default: build). Prints one line
# per figure; the scratch folder is removed at the end unless KEEP=1.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${LOOMSIM_BUILD_DIR:-$here/build}
bin=$build/bin
procs=${1:-$(nproc)}
clients=32

for tool in parallel python3; do
  command -v "$tool" >/dev/null || { echo "throughput: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
for prog in loomsim loomsim-send loomsim-render loomsim-dzt; do
  [ -x "$bin/$prog" ] || { echo "throughput: $bin/$prog is missing; build first (scripts/setup.sh)" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/loomsim-throughput.XXXXXX")
server=""
cleanup() {
  if [ -n "$server" ]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  if [ "${KEEP:-0}" = 1 ]; then echo "throughput: scratch kept in $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT
mkdir -p "$scratch"/{templates,patterns,tmp,run} "$scratch"/daemon/{sim,zoom} "$scratch"/procs/{sim,zoom} \
  "$scratch"/latency/{sim,zoom}
chmod 700 "$scratch/run"
export TMPDIR=$scratch/tmp XDG_RUNTIME_DIR=$scratch/run
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
unset LOOMSIM_THREADS LOOMSIM_LOG

"$bin/loomsim-dzt" build "$here/samples/cushion.json" "$scratch/templates/cushion.dzt" >/dev/null 2>&1

# Eight colourways of a 128 x 128 woven check at 300 dots per inch.
python3 - "$scratch/patterns" <<'PY'
import struct, sys, zlib
out = sys.argv[1]
ways = [((30, 60, 140), (220, 200, 160)), ((140, 30, 40), (240, 230, 210)), ((20, 100, 60), (200, 210, 120)),
        ((90, 60, 30), (230, 180, 90)), ((60, 60, 70), (200, 200, 210)), ((120, 40, 120), (250, 200, 220)),
        ((10, 110, 130), (250, 240, 200)), ((170, 90, 20), (60, 40, 30))]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
for i, (warp, weft) in enumerate(ways, 1):
    rows = bytearray()
    for y in range(128):
        rows.append(0)
        for x in range(128):
            over = ((x // 4) + (y // 4)) % 2 == 0
            band = (x // 16 + y // 16) % 2 == 0
            r, g, b = warp if over == band else weft
            rows += bytes((r, g, b))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 128, 128, 8, 2, 0, 0, 0))
    png += chunk(b"pHYs", struct.pack(">IIB", 11811, 11811, 1)) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    open(f"{out}/way{i}.png", "wb").write(png)
PY

ini() {  # ini NAME OUTPUT_ROOT
  cat > "$scratch/$1.ini" <<INI
[Directory]
Pattern=$scratch/patterns/
InPath=$scratch/templates/
OutPathForSim=$2/sim/
OutPathForZoom=$2/zoom/

[Size]
SimWidth=1200
SimHeight=900
ZoomWidth=400
ZoomHeight=300
INI
}
ini daemon "$scratch/daemon"
ini procs "$scratch/procs"
ini latency "$scratch/latency"

# The workload, one request per line.
: > "$scratch/requests.txt"
for way in 1 2 3 4 5 6 7 8; do
  for place in 1 2 3; do
    case $place in
      1) items="way$way.png;0;1;0" ;;
      2) items="way$way.png;0;0;0" ;;
      3) items="way$way.png;0;1;0 way$way.png;0;0;0" ;;
    esac
    for mode in 0 1; do echo "$way$place$mode $mode cushion.dzt $items" >> "$scratch/requests.txt"; done
  done
done
count=$(wc -l < "$scratch/requests.txt")

now() { date +%s.%N; }
seconds() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$1" "$2"; }

start_server() {  # start_server INI
  LOOMSIM_INI=$1 "$bin/loomsim" &
  server=$!
  for _ in $(seq 1 100); do
    [ -S "$scratch/run/Sim" ] && return 0
    kill -0 "$server" 2>/dev/null || { echo "throughput: the server did not start" >&2; exit 1; }
    sleep 0.1
  done
  echo "throughput: the server does not listen" >&2
  exit 1
}
stop_server() {
  kill -TERM "$server"
  wait "$server" || true
  server=""
}
send_all() {  # send_all JOBS: every request of the workload, JOBS at a time
  # shellcheck disable=SC2086
  parallel --will-cite -j"$1" --colsep ' ' "$bin/loomsim-send" {} < "$scratch/requests.txt" > "$scratch/lines.txt"
}

# 1. The daemon with its defaults.
start_server "$scratch/daemon.ini"
t0=$(now)
send_all "$count"
t1=$(now)
stop_server
daemon_s=$(seconds "$t0" "$t1")
ok=$(grep -c '^OK ' "$scratch/lines.txt" || true)
[ "$ok" -eq "$count" ] || { echo "throughput: the daemon answered $ok of $count requests OK" >&2; exit 1; }

# 2. One single-thread process per request, N at a time.
t0=$(now)
LOOMSIM_THREADS=1 parallel --will-cite -j"$procs" --colsep ' ' \
  "$bin/loomsim-render" --ini "$scratch/procs.ini" {} < "$scratch/requests.txt" > "$scratch/proc-lines.txt"
t1=$(now)
procs_s=$(seconds "$t0" "$t1")

# Same bytes from both.
same=0
for f in "$scratch"/daemon/sim/*.jpg "$scratch"/daemon/zoom/*.jpg; do
  rel=${f#"$scratch"/daemon/}
  cmp -s "$f" "$scratch/procs/$rel" && same=$((same + 1))
done
[ "$same" -eq "$count" ] || { echo "throughput: only $same of $count files are byte-identical" >&2; exit 1; }

# 3. Latency with 32 clients, each sending its share of the workload twice,
#    one request after the other.
start_server "$scratch/latency.ini"
pids=()
for c in $(seq 1 "$clients"); do
  (
    for round in 1 2; do
      awk -v c="$c" -v n="$clients" 'NR % n == c % n' "$scratch/requests.txt" | while read -r -a words; do
        a=$(date +%s%N)
        "$bin/loomsim-send" "${words[@]}" > /dev/null
        b=$(date +%s%N)
        echo $(( (b - a) / 1000000 ))
      done
    done
  ) > "$scratch/latency-$c.txt" &
  pids+=($!)
done
wait "${pids[@]}"

stop_server
sort -n "$scratch"/latency-*.txt > "$scratch/latency.txt"
n=$(wc -l < "$scratch/latency.txt")
p50=$(sed -n "$(( (n + 1) / 2 ))p" "$scratch/latency.txt")
p99=$(sed -n "$(( (n * 99 + 99) / 100 ))p" "$scratch/latency.txt")

ratio=$(python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$procs_s" "$daemon_s")
echo "throughput: $count requests, $(nproc) cores"
echo "throughput: daemon (default settings):        ${daemon_s} s"
echo "throughput: $procs single-thread processes:   ${procs_s} s"
echo "throughput: daemon / processes throughput:    $ratio"
echo "throughput: files byte-identical:             $same of $count"
echo "throughput: latency with $clients clients ($n requests): p50 ${p50} ms, p99 ${p99} ms"
