#!/usr/bin/env bash
# Cross-builds the link and the platform for Windows with MinGW-w64 and
# compiles the simulator and the tools there, warnings being errors; then runs
# the check of the reader link under Wine, in a private prefix whose only
# drives are C: and three folder drives of the check's own: D: fixed and E:
# removable, neither of them a reader, and F: removable, holding the reader's
# files. Wine's own Z:, the host's root, is taken away, so nothing of the host
# can be reached.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/deps.sh

cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_QT=OFF -DVELMORA_WERROR=ON
cmake --build build-windows -j "$(nproc)"

export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
# No Mono or Gecko installer: the check needs neither, and there is no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-wine.XXXXXX")
export WINEPREFIX="$work/prefix"
# Each Wine server makes a folder of its own under TMPDIR and leaves it.
export TMPDIR="$work/tmp"
mkdir "$WINEPREFIX" "$TMPDIR"
log="$work/wine.log"
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Wine says why when a step fails, and much that is of no matter otherwise.
quiet() {
    if ! timeout 120 "$@" </dev/null >>"$log" 2>&1; then
        cat "$log" >&2
        echo "windows_check: '$*' failed" >&2
        exit 1
    fi
}

quiet wineboot --init
for drive in d:=hd e:=floppy f:=floppy; do
    quiet wine reg add 'HKLM\Software\Wine\Drives' /v "${drive%%=*}" /t REG_SZ /d "${drive#*=}" /f
done
# Wine takes the drive types from the registry when its server starts; the
# check's run starts a new one.
quiet wineserver --wait

find "$WINEPREFIX/dosdevices" -mindepth 1 -maxdepth 1 ! -name c: -exec rm -f {} +
token=$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')
for letter in d e f; do
    mkdir "$WINEPREFIX/drive-$letter"
    ln -s "../drive-$letter" "$WINEPREFIX/dosdevices/$letter:"
    echo "$token" >"$WINEPREFIX/drive-$letter/VELMORA-CHECK.TAG"
done
mkdir "$WINEPREFIX/drive_c/velmora-check"
echo "$token" >"$WINEPREFIX/drive_c/velmora-check/VELMORA-CHECK.TAG"

cp build-windows/tests/windows/link_check.exe "$WINEPREFIX/drive_c/"
cd "$WINEPREFIX/drive_c"
status=0
timeout 300 wine 'C:\link_check.exe' "$token" </dev/null || status=$?
exit "$status"
