#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit and system tests on the plain
# build, the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and each
# fuzz target for a fixed number of runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLC_SANITIZE=ON >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLC_FUZZ=ON -DPLC_TESTS=ON >/dev/null
cmake --build build-fuzz --target fuzz_all
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz
