#!/usr/bin/env bash
# Side by side on one machine, in the same minutes: one request of ours and
# the ImageMagick peer script (../shared/bench-peers or PEERS_DIR), on the
# same inputs made by the peers' picture generator. Prints each run's wall
# time and peak memory (GNU time) and the ratio of the medians.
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
ours=() theirs=()
echo "$W x $H, $(nproc) hardware threads, ImageMagick $method; figures vary with the machine's load"
for ((r = 1; r <= runs; r++)); do
  a=$(timed "$bin/loomsim-render" --ini "$work/sim.ini" 7 0 peer.dzt "pattern.jpg;0;0;0")
  b=$(timed sh "$peers/peer_im.sh" "$data" "$W" "$H" "$work/out/im.jpg" "$method")
  ours+=("${a% *}") theirs+=("${b% *}")
  printf 'run %d: loomsim-render %6.2f s %5d MB   ImageMagick %6.2f s %5d MB\n' "$r" "${a% *}" "$(( ${a#* } / 1024 ))" \
    "${b% *}" "$(( ${b#* } / 1024 ))"
done
[ -s "$work/out/7.jpg" ] || { echo "bench-peers: our request wrote no picture" >&2; exit 1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mo=$(median "${ours[@]}") mt=$(median "${theirs[@]}")
awk -v o="$mo" -v t="$mt" 'BEGIN { printf "median: loomsim-render %.2f s, ImageMagick %.2f s: %.1f times faster\n", o, t, t / o }'
