#!/usr/bin/env bash
# Installs what is missing, builds, and runs the controller on the simulated board in its own
# network namespace. PLC_ROOT (default ./board-root) is the board's root directory; the stored
# files appear under PLC_ROOT/mnt/cfg and the board's action log in PLC_ROOT/board.log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
export PLC_ROOT="${PLC_ROOT:-$PWD/board-root}"
mkdir -p "$PLC_ROOT"
echo "board root: $PLC_ROOT"
exec unshare --net -- sh -c 'ip link set lo up; exec "$0" "$@"' "$PWD/build/plc" "$@"
