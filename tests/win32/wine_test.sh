#!/usr/bin/env bash
# The Windows request channel under Wine: cross-builds the channel, the
# sender (loomsim-send.exe) and their test program with MinGW-w64 into
# WORK_DIR, then runs the test program under Wine with a prefix of its own in
# a scratch folder, whose server is stopped on every way out.
#
#   tests/win32/wine_test.sh SOURCE_DIR WORK_DIR [SANITIZE]
#
# Exit status 77 (skipped, with the reason on standard output) where it
# cannot run: no MinGW-w64, no Wine, or the sanitizer build (SANITIZE ON),
# whose Windows programs would be the same as the normal build's.
set -euo pipefail
src=$1
work=$2
sanitize=${3:-OFF}

skip() {
  echo "WinChannel.UnderWine skipped: $*"
  exit 77
}
case $sanitize in ON | on | TRUE | true | 1) skip "it runs in the normal build only (the Windows programs are built without sanitizers)" ;; esac
command -v x86_64-w64-mingw32-g++-posix >/dev/null || command -v x86_64-w64-mingw32-g++ >/dev/null ||
  skip "no MinGW-w64 compiler (package g++-mingw-w64-x86-64, installed by scripts/setup.sh)"
wine=$(command -v wine64 || true)
[ -n "$wine" ] || { [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64; } || true
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || { [ -x /usr/lib/wine/wineserver64 ] && wineserver=/usr/lib/wine/wineserver64; } || true
[ -n "$wineserver" ] || { [ -x /usr/lib/wine/wineserver ] && wineserver=/usr/lib/wine/wineserver; } || true
[ -n "$wine" ] && [ -n "$wineserver" ] || skip "no Wine (package wine64, installed by scripts/setup.sh)"

started=$(date +%s)
build=$work/build
mkdir -p "$work"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; echo "WinChannel.UnderWine: the cross build could not be configured"; exit 1; }
fi
cmake --build "$build" -j4 >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; echo "WinChannel.UnderWine: the cross build failed"; exit 1; }
built=$(date +%s)

scratch=$(mktemp -d "$work/run.XXXXXX")
export WINEPREFIX=$scratch/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# No display: Wine's null display driver (set below) gives windows and
# messages without one, and a display of the caller's must not be used.
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# A signal (a CTest timeout) ends the script through the EXIT trap too.
trap "exit 143" TERM INT HUP

# The prefix: made, told to use the null display driver, and its server
# restarted so that every process sees that.
timeout 240 "$wine" wineboot -i >"$scratch/wineboot.log" 2>&1 ||
  { cat "$scratch/wineboot.log"; echo "WinChannel.UnderWine: wineboot failed"; exit 1; }
timeout 120 "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >>"$scratch/wineboot.log" 2>&1 ||
  { cat "$scratch/wineboot.log"; echo "WinChannel.UnderWine: the display driver could not be set"; exit 1; }
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w >/dev/null 2>&1 || true
booted=$(date +%s)

status=0
timeout 400 "$wine" "$build/bin/channel_test.exe" || status=$?
ended=$(date +%s)
echo "WinChannel.UnderWine: cross build $((built - started)) s, Wine prefix $((booted - built)) s, cases $((ended - booted)) s"
[ "$status" = 0 ] || echo "WinChannel.UnderWine: channel_test.exe exited $status"
exit "$status"
