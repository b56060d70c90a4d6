#!/usr/bin/env bash
# Installs what is missing, builds the program, and runs the controller on the simulated board in its own
# network namespace, with the arguments given here as its command line (none: a normal start;
# one: the firmware installer; two or more: a normal start with the watchdog left closed).
# PLC_ROOT (default ./board-root) is the board's root directory; the stored files appear under
# PLC_ROOT/mnt/cfg and the board's action log in PLC_ROOT/board.log. PLC_BIN names a program
# already built, which then runs as it is (nothing is installed or built).
# The serial programming port and the USB device port are pseudo-terminals whose other ends are
# PLC_ROOT/tool-port and PLC_ROOT/tool-usb, for the programming client (tools/plcprog.py).
# Ctrl-C (or SIGTERM to this script) stops the program and everything started for it. A board
# root in use by another run of this script is refused. --help (or -h) alone prints this text.
set -euo pipefail
if [ $# -eq 1 ] && { [ "$1" = --help ] || [ "$1" = -h ]; }; then
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
  exit 0
fi
# A root given relative to where the user stands.
[ -z "${PLC_ROOT:-}" ] || PLC_ROOT=$(realpath -m -- "$PLC_ROOT")
[ -z "${PLC_BIN:-}" ] || PLC_BIN=$(realpath -m -- "$PLC_BIN")
cd "$(dirname "$0")/.."
export PLC_ROOT="${PLC_ROOT:-$PWD/board-root}"
mkdir -p "$PLC_ROOT/dev"
# One controller a board root: a second would take over the tool ports and the stored files of
# the first, which ran on unreachable. The lock goes with the last process started here.
exec 9>>"$PLC_ROOT/run.lock"
if ! flock -n 9; then
  echo "run.sh: board root $PLC_ROOT is in use by run.sh process $(cat "$PLC_ROOT/run.pid" 2>/dev/null || echo '?'): stop it first, or give another PLC_ROOT" >&2
  exit 1
fi
echo $$ > "$PLC_ROOT/run.pid"
# Running needs the program alone (the README's examples use the Python tools and Debian's
# programs): the unit tests, test tools and benchmarks are the test command's (scripts/test.sh),
# which builds in the same directory.
if [ -z "${PLC_BIN:-}" ]; then
  bash scripts/deps.sh --run
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target plc
  PLC_BIN="$PWD/build/plc"
fi
echo "board root: $PLC_ROOT"

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for pair in "ttySP3 tool-port" "ttyGS0 tool-usb"; do
  device="$PLC_ROOT/dev/${pair% *}" tool="$PLC_ROOT/${pair#* }"
  rm -f "$device" "$tool"
  socat "pty,raw,echo=0,link=$device" "pty,raw,echo=0,link=$tool" &
  pids+=($!)
done
for _ in $(seq 50); do
  [ -e "$PLC_ROOT/tool-port" ] && [ -e "$PLC_ROOT/tool-usb" ] && break
  sleep 0.1
done
echo "programming port: python3 tools/plcprog.py --port $PLC_ROOT/tool-port version"

# A fresh board root gets a network configuration: eth0 192.168.0.240/24 (gateway 192.168.0.1)
# and eth1 192.168.1.240/24, every Ethernet service on but FTP and the built-in HTTP server.
[ -e "$PLC_ROOT/mnt/cfg/config.pgm" ] || python3 tools/enetcfg.py store --root "$PLC_ROOT" tools/default-network.json

# The root command shell: records the controller's command lines in PLC_ROOT/shell.log and runs
# the simulated Wi-Fi script for the Wi-Fi lines.
mkdir -p "$PLC_ROOT/opt/zelmar/wifi"
[ -e "$PLC_ROOT/opt/zelmar/MasterScript.sh" ] || cp tools/rootshell.sh "$PLC_ROOT/opt/zelmar/MasterScript.sh"
[ -e "$PLC_ROOT/opt/zelmar/wifi/wifi.sh" ] || cp tools/wifi.sh "$PLC_ROOT/opt/zelmar/wifi/wifi.sh"

# Network: the controller runs in a namespace of its own whose eth0, eth1, mlan0 and uap0 are
# veth pairs; their other ends (peth0, ...) lie in a peer namespace held by a sleeping process,
# never in this machine's own namespace. The peer's ends of eth0 and eth1 are 192.168.0.1/24 and
# 192.168.1.1/24. scripts/peer.sh runs a command in the peer namespace.
unshare --net -- sleep infinity &
peer=$!
pids+=($peer)
for _ in $(seq 50); do
  [ "$(readlink /proc/$peer/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.1
done
echo "$peer" > "$PLC_ROOT/peer.pid"
peerns="nsenter --net=/proc/$peer/ns/net --"
$peerns ip link set lo up
setup="ip link set lo up"
for i in eth0 eth1 mlan0 uap0; do
  setup="$setup && ip link add $i type veth peer name p$i netns $peer && $peerns ip link set p$i up"
done
setup="$setup && $peerns ip addr add 192.168.0.1/24 dev peth0 && $peerns ip addr add 192.168.1.1/24 dev peth1"
# The peer script and the board tool find this run through PLC_ROOT: the lines to copy name it
# unless it is the default.
at=""
[ "$PLC_ROOT" = "$PWD/board-root" ] || at="PLC_ROOT=$(printf %q "$PLC_ROOT") "
echo "network: controller eth0 192.168.0.240, eth1 192.168.1.240; from the peer side:"
echo "  ${at}bash scripts/peer.sh ping -c 3 192.168.0.240"
echo "  python3 tools/plcprog.py --port $PLC_ROOT/tool-port mode 2     (Modbus answers in run mode)"
echo "  ${at}bash scripts/peer.sh mbpoll -m tcp -a 1 -0 -r 512 -c 10 -1 192.168.0.240     (R1 to R10)"
echo "  ${at}bash scripts/peer.sh python3 tools/plcprog.py --tcp 192.168.0.240 version"
echo "power failure: ${at}python3 tools/board.py power-fail"
# The program runs in the background so that a signal to this script is handled at once; the
# exit trap then ends it with the rest. Its own arguments are exactly this script's.
unshare --net -- sh -c "$setup"' && exec "$0" "$@"' "$PLC_BIN" "$@" &
pids+=($!)
wait $!
