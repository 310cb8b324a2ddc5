# Shared by the batch tests and the benchmark: a scratch collection on the
# bundled cushion sample. Source it; it needs LOOMSIM_BIN_DIR and
# LOOMSIM_SOURCE_DIR (CTest passes both).
bin=${LOOMSIM_BIN_DIR:?LOOMSIM_BIN_DIR is not set}
src=${LOOMSIM_SOURCE_DIR:?LOOMSIM_SOURCE_DIR is not set}
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# write_check FILE SIZE CELL R G B R2 G2 B2: a two-colour check as a binary
# PPM (any format Qt reads will do for a pattern).
write_check() {
  local file=$1 size=$2 cell=$3
  local a b
  a=$(printf '\\x%02x\\x%02x\\x%02x' "$4" "$5" "$6")
  b=$(printf '\\x%02x\\x%02x\\x%02x' "$7" "$8" "$9")
  {
    printf 'P6\n%d %d\n255\n' "$size" "$size"
    local rowA="" rowB="" x
    for ((x = 0; x < size; x++)); do
      if (((x / cell) % 2)); then rowA+=$b; rowB+=$a; else rowA+=$a; rowB+=$b; fi
    done
    local y
    for ((y = 0; y < size; y++)); do
      if (((y / cell) % 2)); then printf '%b' "$rowB"; else printf '%b' "$rowA"; fi
    done
  } >"$file"
}

# make_collection DIR DESIGNS COLOURWAYS KINDS: template, patterns, sim.ini
# and manifest.json in DIR. DESIGNS x COLOURWAYS pattern files; KINDS is a
# JSON list such as '["sim"]' or '["sim","zoom"]'.
make_collection() {
  local dir=$1 designs=$2 colourways=$3 kinds=$4
  mkdir -p "$dir/tpl" "$dir/pat" "$dir/out/sim" "$dir/out/zoom"
  if [ -n "${LOOMSIM_CUSHION_DZT:-}" ] && [ -f "$LOOMSIM_CUSHION_DZT" ]; then
    cp "$LOOMSIM_CUSHION_DZT" "$dir/tpl/cushion.dzt"
  else
    "$bin/loomsim-dzt" build "$src/samples/cushion.json" "$dir/tpl/cushion.dzt" >/dev/null || fail "template build"
  fi
  local d c patterns=""
  for ((d = 0; d < designs; d++)); do
    local ways=""
    for ((c = 0; c < colourways; c++)); do
      write_check "$dir/pat/d${d}c${c}.ppm" 64 $((4 + d % 8)) \
        $(((40 * c + 30 * d) % 256)) $(((90 + 50 * c) % 256)) $(((200 - 20 * d) % 256)) 230 220 $(((60 * c) % 256))
      ways+="${ways:+,}{\"name\":\"way$c\",\"file\":\"d${d}c${c}.ppm\"}"
    done
    patterns+="${patterns:+,}{\"name\":\"design$d\",\"colourways\":[$ways]}"
  done
  cat >"$dir/sim.ini" <<INI
[Directory]
Pattern=$dir/pat/
InPath=$dir/tpl/
OutPathForSim=$dir/out/sim/
OutPathForZoom=$dir/out/zoom/

[Size]
SimWidth=400
SimHeight=300
ZoomWidth=200
ZoomHeight=150
INI
  cat >"$dir/manifest.json" <<JSON
{
  "base": 1000,
  "outputs": $kinds,
  "templates": [
    {"file": "cushion.dzt", "placements": [{"layer": 1, "records": "0"}, {"layer": 0, "records": [0], "option": 1}]}
  ],
  "patterns": [$patterns]
}
JSON
}

# Lines "name sha256" of every output below DIR/out, sorted.
output_digests() {
  (cd "$1/out" && find . -name '*.jpg' -type f -print0 | sort -z | xargs -0 -r sha256sum)
}
