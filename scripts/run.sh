#!/usr/bin/env bash
# Installs what is missing, builds, and runs the controller on the simulated board in its own
# network namespace. PLC_ROOT (default ./board-root) is the board's root directory; the stored
# files appear under PLC_ROOT/mnt/cfg and the board's action log in PLC_ROOT/board.log.
# The serial programming port and the USB device port are pseudo-terminals whose other ends are
# PLC_ROOT/tool-port and PLC_ROOT/tool-usb, for the programming client (tools/plcprog.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
export PLC_ROOT="${PLC_ROOT:-$PWD/board-root}"
mkdir -p "$PLC_ROOT/dev"
echo "board root: $PLC_ROOT"

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
for pair in "ttySP3 tool-port" "ttyGS0 tool-usb"; do
  set -- $pair
  rm -f "$PLC_ROOT/dev/$1" "$PLC_ROOT/$2"
  socat "pty,raw,echo=0,link=$PLC_ROOT/dev/$1" "pty,raw,echo=0,link=$PLC_ROOT/$2" &
  pids+=($!)
done
for _ in $(seq 50); do
  [ -e "$PLC_ROOT/tool-port" ] && [ -e "$PLC_ROOT/tool-usb" ] && break
  sleep 0.1
done
echo "programming port: python3 tools/plcprog.py --port $PLC_ROOT/tool-port version"
unshare --net -- sh -c 'ip link set lo up; exec "$0" "$@"' "$PWD/build/plc" "$@"
