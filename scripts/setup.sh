#!/usr/bin/env bash
# Installs every Debian 12 package the project needs, then configures and
# builds it. Idempotent: when everything is present it installs nothing and
# only rebuilds what changed.
#
#   scripts/setup.sh [BUILD_DIR] [extra cmake args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true

packages=(
  cmake g++ make pkg-config
  qtbase5-dev qt5-image-formats-plugins
  zlib1g-dev
  libgraphicsmagick++1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fontconfig fonts-liberation2 fonts-dejavu-core
  clang libclang-rt-14-dev libomp-dev
  parallel python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

jobs=$(nproc)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
log="$build/build.log"
if ! cmake --build "$build" -j"$jobs" >"$log" 2>&1; then
  grep -E -A3 'error|Error' "$log" | head -n 60 >&2
  echo "setup: build failed; full log in $log" >&2
  exit 1
fi
