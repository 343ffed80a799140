#!/usr/bin/env bash
# The whole suite again and again on a RelWithDebInfo build while another
# build of the project runs beside it, to catch tests that depend on the
# machine being idle. Stops at the first run that fails.
#   bash scripts/soak.sh [RUNS]    (default 10)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
build="$here/build-soak"
beside="$here/build-beside"
bash "$here/scripts/deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPVELOR_BENCH=OFF \
  -DUPVELOR_FAULT_INJECTION=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
cmake -S "$here" -B "$beside" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPVELOR_TESTS=OFF >/dev/null
# The build beside: from clean, over and over, until the runs are done;
# in a process group of its own so that it ends with the script.
set -m
( while :; do ninja -C "$beside" -t clean >/dev/null; ninja -C "$beside" >/dev/null 2>&1 || true; done ) &
builder=$!
trap 'kill -- -$builder 2>/dev/null || true' EXIT
for i in $(seq "$runs"); do
  start=$(date +%s)
  if ! (cd "$build" && ctest -j2 --output-on-failure >"$build/soak-$i.log" 2>&1); then
    echo "soak: run $i of $runs failed after $(( $(date +%s) - start )) s; see $build/soak-$i.log"
    grep -E "^\s+[0-9]+ - " "$build/soak-$i.log" || true
    exit 1
  fi
  echo "soak: run $i of $runs passed ($(grep -o '[0-9]*% tests passed.*' "$build/soak-$i.log" | head -1); $(( $(date +%s) - start )) s)"
done
echo "soak: $runs runs in a row passed"
