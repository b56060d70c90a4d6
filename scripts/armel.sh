#!/usr/bin/env bash
# The controller's own target: cross-builds the program and the unit tests for 32-bit ARM
# (Debian armel) into build-armel (or PLC_BUILD-armel) and runs every unit test under qemu-arm.
# Tests that need what the emulator cannot give carry a label starting "emulator-lacks-"
# (tests/emulator_labels.cmake); they are named here and left out. Ends with one line: the result,
# the stage's time, and the tests that did not run (left out, or skipped for lack of what the
# target needs, such as its TLS library); the exit status is non-zero when the build or any test
# failed.
set -uo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
jobs=$(nproc)
build=${PLC_BUILD:-build}-armel

not_run=""  # what the closing line names as not run
finish() {
    echo "armel: $1 in $(( $(date +%s) - start )) s$not_run"
    [ "$1" = passed ]
    exit
}

bash scripts/deps.sh || finish "failed (packages)"
missing=()
for tool in arm-linux-gnueabi-g++ qemu-arm; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
for file in /usr/src/googletest/googletest/CMakeLists.txt /usr/lib/arm-linux-gnueabi/libcrypt.so \
    /usr/lib/arm-linux-gnueabi/libtommath.so; do
    [ -e "$file" ] || missing+=("$file")
done
[ ${#missing[@]} -eq 0 ] || finish "failed (missing: ${missing[*]})"

# A clean clone elsewhere (CI) hits the cache of an earlier build: paths below the source tree
# are hashed relative to it.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"

# The host build's optimisation, without debug information: it makes the test programs' cold
# build a third slower, and nothing here reads it.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armel-toolchain.cmake" >/dev/null ||
    finish "failed (configure)"
cmake --build "$build" --target plc unit_tests || finish "failed (build)"

left_out=$(ctest --test-dir "$build" -N -L '^emulator-lacks-' | sed -n 's/^ *Test *#[0-9]*: //p')
if [ -n "$left_out" ]; then
    echo "armel: left out under qemu-arm (labels emulator-lacks-*, see tests/emulator_labels.cmake):"
    sed 's/^/  /' <<<"$left_out"
fi
log=$(mktemp)
ctest --test-dir "$build" --output-on-failure -j "$jobs" -L '^unit$' -LE '^emulator-lacks-' 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
skipped=$(sed -n '/^The following tests did not run:/,$ s/^[[:space:]]*[0-9][0-9]* - \([^[:space:]]*\).* (Skipped)$/\1/p' "$log")
# "; left out 3: A, B, C" for a list of names, one a line.
names() { [ -z "$2" ] || echo "; $1 $(wc -l <<<"$2"): $(paste -sd, <<<"$2" | sed 's/,/, /g')"; }
not_run="$(names "left out" "$left_out")$(names skipped "$skipped")"
# scripts/test.sh names the failed tests again in its closing summary.
if [ -n "${PLC_FAILED_TESTS:-}" ]; then
    sed -n '/The following tests FAILED/,$s/^[[:space:]]*\([0-9][0-9]* - .*\)/armel: \1/p' "$log" >>"$PLC_FAILED_TESTS"
fi
rm -f "$log"
[ "$status" -eq 0 ] || finish "failed (unit tests under qemu-arm)"
finish passed
