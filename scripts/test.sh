#!/usr/bin/env bash
# Installs what is needed, builds the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs them. clang's UndefinedBehaviorSanitizer
# also checks pointer arithmetic, which catches more than gcc's.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/deps.sh"
build="$here/build-asan"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUPVELOR_SANITIZE=ON -DUPVELOR_BENCH=OFF \
  -DUPVELOR_FAULT_INJECTION=ON
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j"$(nproc)"
