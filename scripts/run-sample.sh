#!/usr/bin/env bash
# Sets up the project and runs the server once on a bundled sample: builds the
# sample template from samples/<scene>.json, writes a sim.ini into a scratch
# folder, starts the server there, sends one request with loomsim-send,
# prints where the picture is (or why the request was rejected) and stops
# the server again. The same request is then rendered once more with the fine
# render quality (loomsim-render --quality fine), so the two pictures can be
# compared: exact is the design program's picture, fine is sampled properly.
#
#   scripts/run-sample.sh [SCENE [PATTERN_ITEM...]]
#
# SCENE defaults to "cushion". Without pattern items the first picture in
# samples/patterns/ (if any) dresses layer 1, mapping 0 ("FILE;0;1;0").
# LOOMSIM_BUILD_DIR picks the build folder (default: build).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${LOOMSIM_BUILD_DIR:-$here/build}
scene=${1:-cushion}
shift || true
items=("$@")

"$here/scripts/setup.sh" "$build"
bin=$build/bin

json=$here/samples/$scene.json
if [ ! -f "$json" ]; then
  echo "run-sample: the sample scene is missing: $json" >&2
  echo "run-sample: available: $(cd "$here/samples" 2>/dev/null && ls ./*.json 2>/dev/null | sed 's|^\./||; s|\.json$||' | tr '\n' ' ')" >&2
  exit 1
fi
if [ ! -x "$bin/loomsim-dzt" ]; then
  echo "run-sample: the template tool $bin/loomsim-dzt is missing, so the sample cannot be built" >&2
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/loomsim-sample.XXXXXX")
mkdir -p "$scratch"/{templates,patterns,sim,zoom,tmp,run}
chmod 700 "$scratch/run"
# The sample server gets its own temporary and runtime folders, so it neither
# meets nor disturbs a server that already runs on this machine.
export TMPDIR=$scratch/tmp XDG_RUNTIME_DIR=$scratch/run LOOMSIM_INI=$scratch/sim.ini
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi

"$bin/loomsim-dzt" build "$json" "$scratch/templates/$scene.dzt"

if [ -d "$here/samples/patterns" ]; then
  find "$here/samples/patterns" -maxdepth 1 -type f -exec cp {} "$scratch/patterns/" \;
fi
if [ ${#items[@]} -eq 0 ]; then
  first=$(find "$scratch/patterns" -maxdepth 1 -type f -printf '%f\n' | sort | head -n 1)
  if [ -n "$first" ]; then items=("$first;0;1;0"); fi
fi

cat > "$scratch/sim.ini" <<INI
[Directory]
Pattern=$scratch/patterns/
InPath=$scratch/templates/
OutPathForSim=$scratch/sim/
OutPathForZoom=$scratch/zoom/

[Size]
SimWidth=1200
SimHeight=900
ZoomWidth=400
ZoomHeight=300
INI

"$bin/loomsim" &
server=$!
trap 'kill -TERM $server 2>/dev/null || true; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -S "$scratch/run/Sim" ] && break
  kill -0 $server 2>/dev/null || { echo "run-sample: the server did not start" >&2; exit 1; }
  sleep 0.1
done

words=(1 0 "$scene.dzt" "${items[@]}")
echo "run-sample: request: ${words[*]}"
set +e
status=$("$bin/loomsim-send" "${words[@]}")
rc=$?
set -e
case $rc in
  0) echo "run-sample: the exact picture is ${status#OK }" ;;
  1) echo "run-sample: the request was rejected: ${status#REJECTED }" ;;
  *) echo "run-sample: the server did not answer" ;;
esac
if [ $rc -eq 0 ]; then
  fine_words=(2 0 "$scene.dzt" "${items[@]}")
  set +e
  fine_status=$("$bin/loomsim-render" --ini "$scratch/sim.ini" --quality fine "${fine_words[@]}")
  fine_rc=$?
  set -e
  if [ $fine_rc -eq 0 ]; then
    echo "run-sample: the fine picture is ${fine_status#OK }"
  else
    echo "run-sample: the fine render was rejected: ${fine_status#REJECTED }"
    rc=$fine_rc
  fi
fi
echo "run-sample: scratch folder (settings, template, output): $scratch"
exit $rc
