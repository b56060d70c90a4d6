#!/usr/bin/env bash
# Installs what is missing and checks that every module and program the tests use is there,
# builds, and runs every test: unit and system tests on the plain build, each unit-test binary
# once more as one process, the unit tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer, each fuzz target for a fixed number of
# runs (at most 200 s each), and the unit tests of the 32-bit ARM build under qemu-arm
# (scripts/armel.sh). Every stage runs even when an earlier one failed (a stage whose build
# failed is skipped); a line per stage closes the run, and the exit status is non-zero when any
# stage did not pass. PLC_BUILD names the build directory (default build; the other builds go
# beside it, as build-asan, build-fuzz and build-armel).
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
build=${PLC_BUILD:-build}

# Programs the build, the tests, the tools and the scripts run.
programs=(cmake ctest ninja ccache pkg-config g++ clang clang++ python3 /usr/bin/python3 sh sleep realpath
          socat mbpoll dnsmasq curl unshare nsenter ip ping pgrep dhclient timeout arm-linux-gnueabi-g++ qemu-arm tshark node
          djpeg openssl chromium mosquitto mosquitto_pub mosquitto_sub)
# Modules of the peers' scripts, which Debian's interpreter runs (tests/system/netlab.py).
peer_modules=(pymodbus.client pymodbus.diag_message pymodbus.server pymodbus.datastore serial_asyncio
              pymodbus.framer.rtu_framer pymodbus.framer.ascii_framer serial aiosmtpd.controller aiosmtpd.smtp)

# Every module the Python files under tests/, tools/ and bench/ import, besides their own, and the
# modules named, tried with the interpreter given; prints a line for each that does not import.
missing_modules() {  # INTERPRETER [MORE-MODULES...]
  local python=$1
  shift
  "$python" - "$@" <<'EOF'
import ast, importlib, pathlib, sys

files = [f for d in ("tests", "tools", "bench") for f in pathlib.Path(d).rglob("*.py")]
own = {f.stem for f in files}
names = set(sys.argv[1:])
for f in files:
    for node in ast.walk(ast.parse(f.read_text(), str(f))):
        if isinstance(node, ast.Import):
            names.update(a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names.add(node.module)
for name in sorted(n for n in names if n.split(".")[0] not in own):
    try:
        importlib.import_module(name)
    except Exception as e:
        print("python module %s (%s): %s" % (name, sys.executable, e))
EOF
}

check() {
  local missing=() p
  for p in "${programs[@]}"; do
    command -v "$p" >/dev/null || missing+=("program $p")
  done
  if [ -x /usr/bin/python3 ]; then
    mapfile -t -O ${#missing[@]} missing < <(missing_modules /usr/bin/python3 "${peer_modules[@]}")
  fi
  # The EtherNet/IP scanner of the system tests, from npm (scripts/deps.sh installs it).
  [ -d tests/peers/node_modules/st-ethernet-ip ] || missing+=("npm package st-ethernet-ip (tests/peers)")
  [ -d tests/peers/node_modules/puppeteer-core ] || missing+=("npm package puppeteer-core (tests/peers)")
  # The web HMI server loads OpenSSL at run time by this name, and links LibTomMath.
  [ -e "$(g++ -print-file-name=libssl.so)" ] || missing+=("library libssl.so (libssl-dev)")
  [ -e /usr/include/tommath.h ] || missing+=("header tommath.h (libtommath-dev)")
  # The IEC clock tests move the controller's clock alone with faketime's library.
  compgen -G "/usr/lib/*/faketime/libfaketimeMT.so.1" >/dev/null || missing+=("library libfaketimeMT.so.1 (faketime)")
  # The MQTT client loads the Mosquitto client library at run time (the runtime package's name).
  # grep reads the whole list: with -q it would stop early and the list's SIGPIPE fail the pipeline.
  ldconfig -p | grep 'libmosquitto\.so\.1 ' >/dev/null || missing+=("library libmosquitto.so.1 (libmosquitto1)")
  # The system tests make network namespaces of their own.
  unshare --net true 2>/dev/null || missing+=("permission to make a network namespace (unshare --net): run as root")
  # The four builds take about 12 GB; a full disk shows up later as compiler and fuzzer failures
  # in every stage, so say it here first.
  local free_kb
  free_kb=$(df -Pk . | awk 'NR == 2 { print $4 }')
  [ "${free_kb:-0}" -ge $((12 * 1024 * 1024)) ] ||
    missing+=("disk space: $((free_kb / 1024 / 1024)) GB free where the builds go, about 12 GB needed")
  if [ ${#missing[@]} -gt 0 ]; then
    printf 'missing: %s\n' "${missing[@]}" >&2
    return 1
  fi
  echo "every module and program the tests use is there"
}

deps() { bash scripts/deps.sh && check; }

configure_and_build() {  # DIR TARGET CMAKE-OPTIONS...
  local dir=$1 target=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" --target "$target"
}
build_plain() { configure_and_build "$build" all -DCMAKE_BUILD_TYPE=RelWithDebInfo; }
build_asan() { configure_and_build "$build-asan" all -DCMAKE_BUILD_TYPE=Debug -DPLC_SANITIZE=ON; }
build_fuzz() {
  CC=clang CXX=clang++ configure_and_build "$build-fuzz" fuzz_all -DCMAKE_BUILD_TYPE=Debug -DPLC_FUZZ=ON -DPLC_TESTS=ON
}
# The names of the tests that failed, kept for the closing summary: a long run's log may be seen
# only by its end.
failed_tests=$(mktemp)
failed_output=$(mktemp)
export PLC_FAILED_TESTS=$failed_tests
trap 'rm -f "$failed_tests" "$failed_output"' EXIT
run_ctest() {  # STAGE-LABEL CTEST-ARGUMENTS...
  local label=$1 log status
  shift
  log=$(mktemp)
  ctest "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  sed -n '/The following tests FAILED/,$s/^[[:space:]]*\([0-9][0-9]* - .*\)/'"$label"': \1/p' "$log" >>"$failed_tests"
  # What each failed test printed last (its assertion), kept for the closing summary too.
  awk -v label="$label" '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      flush(); name = $4
      keep = $0 ~ /\*\*\*(Failed|Timeout|Exception)/
      next
    }
    /^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ { flush(); next }
    keep { lines[n++] = $0 }
    function flush(   i) {
      if (keep && n) {
        print "--- " label ": " name ", its last lines:"
        for (i = (n > 40 ? n - 40 : 0); i < n; i++) print lines[i]
      }
      keep = 0; n = 0
    }
    END { flush() }' "$log" >>"$failed_output"
  rm -f "$log"
  return "$status"
}
test_plain() { run_ctest plain --test-dir "$build" --output-on-failure -j "$jobs"; }
test_asan() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest sanitizer --test-dir "$build-asan" --output-on-failure -j "$jobs" -L unit
}
# Unit-test binaries once each as one process, all of them at once: a test must leave nothing
# behind that the next test of the same process would trip over (ctest runs them one per process).
# The binaries run where ctest runs them; the end of the log of a binary that did not pass is shown.
# The list holds the binaries whose every fixture starts from power-up state so far; the others
# join it as theirs do.
whole_binaries=(board_tests core_tests driver_tests iec_tests ladder_tests net_tests serial_tests web_tests)
test_whole() {
  local dir=$build/tests logs name status=0
  logs=$(mktemp -d)
  for name in "${whole_binaries[@]}"; do
    (cd "$dir" && timeout 900 "./$name" >"$logs/$name.log" 2>&1; echo $? >"$logs/$name.rc") &
  done
  wait
  for name in "${whole_binaries[@]}"; do
    if [ "$(cat "$logs/$name.rc")" = 0 ]; then
      echo "$name: passed whole"
    else
      tail -n 300 "$logs/$name.log"
      echo "$name: did not pass whole (exit status $(cat "$logs/$name.rc"))"
      echo "whole: $name" >>"$failed_tests"
      status=1
    fi
  done
  rm -rf "$logs"
  return "$status"
}
test_fuzz() { run_ctest fuzz --test-dir "$build-fuzz" --output-on-failure -j "$jobs" -L fuzz; }

summary=()
failed=()
declare -A passed
# stage NAME [--after STAGE] COMMAND...: runs the command (skipped when STAGE did not pass) and
# notes how it went.
stage() {
  local name=$1 after="" status start=$SECONDS
  shift
  if [ "$1" = --after ]; then
    after=$2
    shift 2
  fi
  echo "=== $name"
  if [ -n "$after" ] && [ -z "${passed[$after]:-}" ]; then
    echo "not run: $after did not pass"
    status=SKIPPED
  elif "$@"; then
    status=ok
    passed[$name]=1
  else
    status=FAILED
  fi
  [ "$status" = ok ] || failed+=("$name")
  summary+=("$(printf '%-8s %-26s %4d s' "$status" "$name" $((SECONDS - start)))")
  echo "=== $name: $status"
}

stage "deps and check" deps
stage "build" build_plain
stage "unit and system tests" --after "build" test_plain
stage "unit binaries run whole" --after "build" test_whole
stage "sanitizer build" build_asan
stage "sanitizer unit tests" --after "sanitizer build" test_asan
stage "fuzz build" build_fuzz
stage "fuzz runs" --after "fuzz build" test_fuzz
stage "armel build and tests" bash scripts/armel.sh

echo
printf '%s\n' "${summary[@]}"
if [ -s "$failed_tests" ]; then
  echo "tests that failed:"
  sed 's/^/  /' "$failed_tests"
  cat "$failed_output"
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: ${#failed[@]} of ${#summary[@]} stages did not pass: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g')"
  exit 1
fi
echo "test.sh: all ${#summary[@]} stages passed"
