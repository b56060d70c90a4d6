#!/usr/bin/env bash
# Runs a command in the peer network namespace of the controller started by scripts/run.sh
# (the namespace that holds the other ends of its veth interfaces), e.g.
#   bash scripts/peer.sh ping -c 3 192.168.0.240
set -euo pipefail
# A root given relative to where the user stands, as run.sh takes it.
[ -z "${PLC_ROOT:-}" ] || PLC_ROOT=$(realpath -m -- "$PLC_ROOT")
cd "$(dirname "$0")/.."
root="${PLC_ROOT:-$PWD/board-root}"
pid=$(cat "$root/peer.pid" 2>/dev/null || true)
if [ -z "$pid" ] || [ ! -e "/proc/$pid/ns/net" ]; then
  echo "no running controller's peer namespace (start bash scripts/run.sh first)" >&2
  exit 1
fi
exec nsenter --net="/proc/$pid/ns/net" -- "$@"
