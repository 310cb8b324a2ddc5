#!/usr/bin/env bash
# Side by side on one machine, in the same minutes: one request of ours and
# the ImageMagick peer script (../shared/bench-peers or PEERS_DIR), on the
# same inputs made by the peers' picture generator. Ours is timed three
# ways: loomsim-render, a whole program run per request (start-up included);
# a request to a running server with the template cache off, so that it
# reads and expands the template as a first request does; and the same with
# the template cached. Prints each run's wall time and peak memory (GNU
# time) and the ratio of the medians for each.
#
#   scripts/bench-peers.sh [RUNS] [W H]
#   PEERS_DIR=/path/to/bench-peers  METHOD=Perspective|BilinearForward
#
# The template is built from the peers' inputs: the photograph as the base
# picture, the quad as a one-cell mesh of one mapping region, the mask as
# its region mask (inside the quad, outside the occluders), the grey light
# map as the region's relief; the request applies the 1000 x 1000 pattern
# to that region and writes a W x H JPEG at the default quality (75), as the
# peer does. How often the pattern repeats over the quad follows our ruler
# and resolution rules rather than the peer's tiling; the work per covered
# pixel (one sample, shading, masked compositing) is the same.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
W=${2:-4000}
H=${3:-3000}
peers=${PEERS_DIR:-$here/../shared/bench-peers}
# A worktree sits one folder deeper than the main checkout.
[ -n "${PEERS_DIR:-}" ] || [ -f "$peers/peer_im.sh" ] || peers=$here/../../shared/bench-peers
method=${METHOD:-BilinearForward}
[ -f "$peers/peer_im.sh" ] || { echo "bench-peers: no peer scripts in $peers (set PEERS_DIR)" >&2; exit 2; }
LOOMSIM_PEERS=1 "$here/scripts/setup.sh" >/dev/null
bin=$here/build/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/loomsim-bench-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
data=$work/data
mkdir -p "$data" "$work/tpl" "$work/pat" "$work/out"
/usr/bin/python3 "$peers/gen_pictures.py" "$data" "$W" "$H" >/dev/null
cp "$data/pattern.jpg" "$work/pat/pattern.jpg"
read -r x1 y1 x2 y2 x3 y3 x4 y4 <"$data/quad_${W}x${H}.txt"
cat >"$work/peer.json" <<JSON
{
  "width": $W, "height": $H,
  "documentVersion": 300, "sectionVersion": 4,
  "baseImage": {"file": "$data/base_${W}x${H}.jpg"},
  "ruler": {"length": 100, "start": [0, 0], "end": [$W, 0]},
  "layers": [{
    "name": "Quad",
    "mappings": [{
      "mesh": {"columns": 2, "rows": 2, "quad": [[$x1, $y1], [$x2, $y2], [$x3, $y3], [$x4, $y4]]},
      "regionMask": {"file": "$data/mask_${W}x${H}.png", "invert": true},
      "pattern": {"fill": "#808080", "size": [16, 16]},
      "relief": {"file": "$data/light_${W}x${H}.png"},
      "reliefOn": true,
      "patternTarget": 1
    }]
  }]
}
JSON
"$bin/loomsim-dzt" build "$work/peer.json" "$work/tpl/peer.dzt" 2>/dev/null
cat >"$work/sim.ini" <<INI
[Directory]
Pattern=$work/pat/
InPath=$work/tpl/
OutPathForSim=$work/out/
OutPathForZoom=$work/out/
[Size]
SimWidth=$W
SimHeight=$H
INI

timed() {  # prints "seconds kilobytes"
  /usr/bin/time -o "$work/time" -f '%e %M' "$@" >/dev/null 2>&1 || true
  tail -n 1 "$work/time"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A running server answers the same request through its socket: once with
# the template cache off (every request reads and expands the template, as a
# first request on a template does) and once with it on (the template read
# before). Its own folders keep it apart from any other server.
mkdir -p "$work/run" "$work/tmp"
chmod 700 "$work/run"
server=
stop_server() {
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT
start_server() {  # $1: [Limits] TemplateCacheMB
  { cat "$work/sim.ini"; printf '[Limits]\nTemplateCacheMB=%s\n' "$1"; } >"$work/server.ini"
  TMPDIR=$work/tmp XDG_RUNTIME_DIR=$work/run LOOMSIM_INI=$work/server.ini QT_QPA_PLATFORM=offscreen \
    "$bin/loomsim" 2>/dev/null &
  server=$!
  for _ in $(seq 1 100); do
    [ -S "$work/run/Sim" ] && return 0
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench-peers: the server did not start" >&2
  exit 1
}
sent() {  # prints the seconds one request to the running server took, as its sender saw them
  local t0 t1
  t0=$(date +%s.%N)
  TMPDIR=$work/tmp XDG_RUNTIME_DIR=$work/run "$bin/loomsim-send" 8 0 peer.dzt "pattern.jpg;0;0;0" >"$work/sent" 2>&1 ||
    { echo "bench-peers: the server refused the request: $(cat "$work/sent")" >&2; exit 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

ours=() theirs=() served=() cached=()
echo "$W x $H, $(nproc) hardware threads, ImageMagick $method; figures vary with the machine's load"
start_server 0
for ((r = 1; r <= runs; r++)); do
  a=$(timed "$bin/loomsim-render" --ini "$work/sim.ini" 7 0 peer.dzt "pattern.jpg;0;0;0")
  b=$(timed sh "$peers/peer_im.sh" "$data" "$W" "$H" "$work/out/im.jpg" "$method")
  c=$(sent)
  ours+=("${a% *}") theirs+=("${b% *}") served+=("$c")
  printf 'run %d: loomsim-render %6.2f s %5d MB   ImageMagick %6.2f s %5d MB   server, template read %6.3f s\n' "$r" \
    "${a% *}" "$(( ${a#* } / 1024 ))" "${b% *}" "$(( ${b#* } / 1024 ))" "$c"
done
stop_server
start_server -1
sent >/dev/null  # the first request reads the template into the cache
for ((r = 1; r <= runs; r++)); do
  b=$(timed sh "$peers/peer_im.sh" "$data" "$W" "$H" "$work/out/im.jpg" "$method")
  d=$(sent)
  theirs+=("${b% *}") cached+=("$d")
  printf 'run %d: ImageMagick %6.2f s %5d MB   server, template cached %6.3f s\n' "$r" "${b% *}" "$(( ${b#* } / 1024 ))" "$d"
done
stop_server
[ -s "$work/out/7.jpg" ] && [ -s "$work/out/8.jpg" ] || { echo "bench-peers: our requests wrote no picture" >&2; exit 1; }
mt=$(median "${theirs[@]}")
for pair in "loomsim-render (one process per request):${ours[*]}" "server, template read each time:${served[*]}" \
  "server, template cached:${cached[*]}"; do
  name=${pair%%:*}
  # shellcheck disable=SC2086
  mo=$(median ${pair#*:})
  awk -v n="$name" -v o="$mo" -v t="$mt" \
    'BEGIN { printf "median: %s %.3f s, ImageMagick %.2f s: %.1f times faster\n", n, o, t, t / o }'
done
