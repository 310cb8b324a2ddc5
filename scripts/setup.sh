#!/usr/bin/env bash
# Installs every Debian 12 package the project needs, then configures and
# builds it. Idempotent: when everything is present it installs nothing and
# only rebuilds what changed.
#
#   scripts/setup.sh [BUILD_DIR] [extra cmake args...]
#   LOOMSIM_PEERS=1 scripts/setup.sh ...   also the peer-benchmark packages
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true

packages=(
  cmake g++ make pkg-config
  qtbase5-dev qt5-image-formats-plugins
  zlib1g-dev libjpeg62-turbo-dev libdeflate-dev libisal-dev
  libgraphicsmagick++1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fontconfig fonts-liberation2 fonts-dejavu-core
  clang clang-format libclang-rt-14-dev libomp-dev
  parallel slurmctld slurmd slurm-client munge
  libboost-dev nlohmann-json3-dev
  g++-mingw-w64-x86-64 wine64
  python3 python3-selenium python3-prometheus-client chromium chromium-driver
)
# The peer scripts that scripts/bench-peers.sh measures us against; large, so
# only installed when that script asks (LOOMSIM_PEERS=1).
if [ "${LOOMSIM_PEERS:-0}" = 1 ]; then
  packages+=(imagemagick python3-numpy python3-opencv python3-pil time)
fi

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
