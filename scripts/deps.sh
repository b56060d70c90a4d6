#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when something is missing.
# --run installs only what the run command (scripts/run.sh) needs: the program's build, what the
# program loads or runs at run time, and the peers the README's command lines use. Without it,
# every package of the tests as well, the armel target's and the npm test peers.
# Packages come without their recommendations, so each one a test imports or runs is named here
# (python3-pymodbus only recommends python3-serial-asyncio, which its client imports).
# isc-dhcp-client: dhclient plays an Ethernet I/O node asking the controller's BOOTP server.
# libjpeg-turbo-progs: djpeg decodes the images of the controller's JPEG encoder.
# libtommath-dev: the web HMI server's RSA key; libssl-dev gives the "libssl.so" it loads for HTTPS;
# openssl makes the tests' certificates and plays a TLS client; chromium loads the web pages headless;
# python3-aiosmtpd is the mail server the e-mail client sends to.
# faketime: its library moves the clock of the controller's process alone (IEC clock functions).
# libmosquitto1: the MQTT client library loaded at run time; mosquitto and mosquitto-clients are the
# broker and the other side of the MQTT tests.
# scripts/test.sh checks right after that every module and program the tests use is there.
set -euo pipefail
cd "$(dirname "$0")/.."
run_only=""
case "${1:-}" in
  "") ;;
  --run) run_only=1 ;;
  *) echo "usage: bash scripts/deps.sh [--run]" >&2; exit 2 ;;
esac
# The run command's: the build (the test configuration is part of it, so GoogleTest too), the
# program's run-time libraries, the run command's own programs, and the peers of the README's
# examples (mbpoll, socat, curl, dnsmasq, ping, the MQTT broker and clients, the mail server).
run_pkgs=(
  cmake ninja-build ccache g++ libgtest-dev libgmock-dev libcrypt-dev libtommath-dev python3
  libssl-dev libmosquitto1
  iproute2 util-linux iputils-ping socat mbpoll dnsmasq-base curl
  openssl mosquitto mosquitto-clients python3-aiosmtpd
)
# The tests' alone: the sanitizer and fuzz builds' compiler, the benchmarks' Modbus library (found
# through pkg-config), the Python peers, and the other programs the system tests run.
test_pkgs=(
  clang libclang-rt-14-dev pkgconf libmodbus-dev
  python3-pymodbus python3-serial python3-serial-asyncio python3-ephem
  procps isc-dhcp-client tshark nodejs libjpeg-turbo-progs chromium faketime
)
# The controller's own target (scripts/armel.sh): the cross compiler, GoogleTest's sources to
# build for it, the user-mode emulator, and the target's libcrypt from Debian's armel
# architecture (with the armel C library it depends on, which must be the very version of the
# host's). They are installed apart: when apt cannot give them, only the target's stage fails,
# and it names what is missing.
armel_pkgs=(g++-arm-linux-gnueabi googletest qemu-user libc6:armel libcrypt-dev:armel libtommath-dev:armel)
if [ -n "$run_only" ]; then
  test_pkgs=() armel_pkgs=()
else
  dpkg --print-foreign-architectures | grep -qx armel || dpkg --add-architecture armel
fi

not_installed() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
mapfile -t missing < <(not_installed "${run_pkgs[@]}" "${test_pkgs[@]}")
# npm may come with the machine's own Node.js rather than as Debian's package.
[ -n "$run_only" ] || command -v npm >/dev/null 2>&1 || missing+=(npm)
mapfile -t armel_missing < <(not_installed "${armel_pkgs[@]}")
export DEBIAN_FRONTEND=noninteractive
if [ $((${#missing[@]} + ${#armel_missing[@]})) -gt 0 ]; then
  apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  # tshark asks whether non-root users may capture; the tests capture as root in their own namespaces.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ${#armel_missing[@]} -gt 0 ]; then
  echo "installing: ${armel_missing[*]}"
  apt-get install -y -qq --no-install-recommends "${armel_missing[@]}" ||
    echo "could not install the armel target's packages (${armel_missing[*]}): scripts/armel.sh will fail" >&2
fi
# Test peers from npm (the EtherNet/IP scanner, puppeteer-core driving Debian's chromium on the
# web pages), pinned by tests/peers/package-lock.json.
[ -z "$run_only" ] || exit 0
if [ ! -d tests/peers/node_modules/st-ethernet-ip ] || [ ! -d tests/peers/node_modules/puppeteer-core ]; then
  (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
fi
