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
# No Mono or Gecko installer: the check needs neither, and there is no
# display. No menu builder: it would put menus, desktop entries and MIME
# types for the prefix's programs in the user's home.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

work=""
step=""
# Stops the step that runs, if one does, with all it started. timeout leads a
# process group of its own, which the terminal's Ctrl-C never reaches; just
# after its start it may not lead it yet, hence the signal to it as well.
# What has not ended within 3 s is killed.
stop_step() {
    [ -n "$step" ] || return 0
    local signal tries
    for signal in TERM KILL; do
        kill "-$signal" -- "-$step" 2>/dev/null || true
        kill "-$signal" "$step" 2>/dev/null || true
        for ((tries = 0; tries < 30; ++tries)); do
            kill -0 "$step" 2>/dev/null || break 2
            sleep 0.1
        done
    done
    wait "$step" 2>/dev/null || true
    step=""
}
cleanup() {
    trap '' INT TERM HUP
    stop_step
    [ -n "$work" ] || return 0
    cd "$root"
    timeout 10 wineserver -k >/dev/null 2>&1 || true
    timeout 10 wineserver -w >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
# A hang-up, like Ctrl-C, reaches the script alone and not the step.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-wine.XXXXXX")
export WINEPREFIX="$work/prefix"
# Each Wine server makes a folder of its own under TMPDIR and leaves it.
export TMPDIR="$work/tmp"
# Whatever Wine or a program in it keeps for the user stays in the check's
# folder, never in the user's home.
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache" \
       XDG_STATE_HOME="$HOME/.local/state" XDG_RUNTIME_DIR="$work/run"
unset XDG_CONFIG_DIRS XDG_DATA_DIRS
mkdir "$WINEPREFIX" "$TMPDIR" "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
log="$work/wine.log"

# Runs a Wine step in the background and waits for it, so that a signal to
# the script is handled at once, not when the step has ended. Its stdin is
# closed: Wine reads none, and waits on no terminal. The status is in
# step_status.
run_step() {
    local limit=$1
    shift
    timeout "$limit" "$@" </dev/null &
    step=$!
    step_status=0
    wait "$step" || step_status=$?
    step=""
}

# Wine says why when a step fails, and much that is of no matter otherwise.
quiet() {
    run_step 120 "$@" >>"$log" 2>&1
    if [ "$step_status" -ne 0 ]; then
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
run_step 300 wine 'C:\link_check.exe' "$token"
[ "$step_status" -ne 124 ] || echo "windows_check: the check did not end within 300 s" >&2
exit "$step_status"
