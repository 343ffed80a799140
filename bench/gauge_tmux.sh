#!/usr/bin/env bash
# Whole-run timing of the gauge as the delta apply drives it (a file copy
# with GAUGE_SET_POS and a pump every KiB, bench/gauge_pump_bench.cpp):
# headless, and drawn by the terminal renderer in a tmux pane. Prints the
# mean of each and the ratio terminal / headless.
#
#   bench/gauge_tmux.sh [BUILD_DIR] [MEGABYTES] [RUNS]
#
# BUILD_DIR is a Release build with benchmarks (default: build-rel).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build-rel}" && pwd)
megabytes=${2:-500}
runs=${3:-5}
bench="$build/bench_gauge_pump_bench"
[ -x "$bench" ] || { echo "gauge_tmux: no $bench (build with -DUPVELOR_BENCH=ON)" >&2; exit 2; }
command -v tmux >/dev/null || { echo "gauge_tmux: tmux is needed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/gauge-bench-XXXXXX")
socket="gauge-bench-$$"
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
head -c $((megabytes * 1024 * 1024)) /dev/urandom > "$work/source"
cat "$work/source" > /dev/null  # in the page cache for every run
report="$work/report"
# The copy writes into memory (a file on /dev/shm, a tmpfs), so that the
# disk does not drown the cost of the gauge; the installer opens only
# regular files, so /dev/null will not do.
dest=$(mktemp /dev/shm/gauge-bench-out.XXXXXX)
trap 'cleanup; rm -f "$dest"' EXIT

for _ in $(seq "$runs"); do
  "$bench" "$work/source" "$dest" "$report" </dev/null >/dev/null
  # The wizard's size in cells fits 80 by 30.
  tmux -L "$socket" new-session -d -x 80 -y 30 \
    "'$bench' '$work/source' '$dest' '$report'; tmux -L '$socket' wait-for -S done"
  tmux -L "$socket" wait-for done
done

# Medians: other work on the machine makes single runs stray.
for mode in headless terminal; do
  for column in 3 4; do
    awk -v m="$mode" -v c="$column" '$1 == m { print $c }' "$report" | sort -g |
      awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }' > "$work/$mode.$column"
  done
done
awk -v mb="$megabytes" -v runs="$runs" \
  -v hw="$(cat "$work/headless.3")" -v hc="$(cat "$work/headless.4")" \
  -v tw="$(cat "$work/terminal.3")" -v tc="$(cat "$work/terminal.4")" 'BEGIN {
    printf "%d MB, %d runs each, medians:\n", mb, runs
    printf "  headless           wall %.3f s (%.0f MB/s), CPU %.3f s\n", hw, mb / hw, hc
    printf "  terminal (tmux)    wall %.3f s (%.0f MB/s), CPU %.3f s\n", tw, mb / tw, tc
    printf "  terminal/headless  wall %.3f, CPU %.3f\n", tw / hw, tc / hc
  }'
