#!/usr/bin/env bash
# Lays out the C++ sources as .clang-format says.
#
#   scripts/format.sh            rewrite the files in place
#   scripts/format.sh --check    list the files that differ; exit 1 if any
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
command -v clang-format >/dev/null || { echo "format: clang-format is not installed (scripts/setup.sh installs it)" >&2; exit 2; }
mapfile -t files < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
if [ "${1:-}" = --check ]; then
  bad=0
  for f in "${files[@]}"; do
    if ! clang-format --style=file "$f" | cmp -s - "$f"; then
      echo "format: $f differs from .clang-format's layout"
      bad=1
    fi
  done
  exit $bad
fi
clang-format -i --style=file "${files[@]}"
