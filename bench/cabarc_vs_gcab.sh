#!/usr/bin/env bash
# Whole-run timing: unpacking one cabinet of a 2,000-file tree (200 MB,
# mixed content, a few directories), packed once with `gcab -c -z`
# (MSZIP), by our `cabarc -p -o x CAB * DEST\` against `gcab -x -C DEST
# CAB`. Prints both times and the ratio gcab / cabarc (above 1: cabarc is
# the faster). Last, cabarc's peak memory unpacking one 1 GiB file.
#
#   bench/cabarc_vs_gcab.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR holds cabarc (default: build-rel, a Release build). Installs
# gcab and hyperfine through apt-get when they are missing; without
# hyperfine it times a loop itself. The work directory is removed at the
# end unless KEEP_WORK=1.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/bench_lib.sh"
build=$(cd "${1:-$here/build-rel}" && pwd)
runs=${2:-5}
files=2000
total=$((200 * 1024 * 1024))

for tool in gcab hyperfine; do
  command -v "$tool" >/dev/null || apt-get install -y "$tool" >/dev/null 2>&1 || true
done
command -v gcab >/dev/null || { echo "cabarc_vs_gcab: gcab is needed" >&2; exit 2; }
[ -x "$build/cabarc" ] || { echo "cabarc_vs_gcab: no cabarc in $build" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cabarc-bench-XXXXXX")
[ "${KEEP_WORK:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out"

# Eight directories, two of them nested.
make_sample_tree "$work" tree "$files" "$total" conf lib bin plugins plugins/core plugins/core/x web web/static
(cd "$work/tree" && gcab -c -z "$work/tree.cab" ./*)
echo "tree: $files files, $(du -sb "$work/tree" | cut -f1) bytes; cabinet $(stat -c %s "$work/tree.cab") bytes"

cabarc_cmd="cd '$work' && '$build/cabarc' -p -o x tree.cab '*' 'out\\'"
gcab_cmd="gcab -x -C '$work/out' '$work/tree.cab'"
fresh="rm -rf '$work/out' && mkdir '$work/out'"

# One run of each first, checked: both must give the tree back.
gives_back cabarc_vs_gcab cabarc "$fresh" "$cabarc_cmd" "$work/tree" "$work/out"
gives_back cabarc_vs_gcab gcab "$fresh" "$gcab_cmd" "$work/tree" "$work/out"

read -r cabarc_s gcab_s < <(time_two "$work" "$runs" "$fresh" cabarc "$cabarc_cmd" gcab "$gcab_cmd")
awk -v c="$cabarc_s" -v g="$gcab_s" \
  'BEGIN { printf "cabarc %.3f s, gcab -x %.3f s, ratio gcab/cabarc %.2fx\n", c, g, g / c }'

# Memory: one file of 1 GiB of zeros (a cabinet of about 2 MB) is written
# to disk as it is decompressed, so cabarc's peak resident size stays far
# below the file's size.
command -v /usr/bin/time >/dev/null || apt-get install -y time >/dev/null 2>&1 || true
if [ -x /usr/bin/time ]; then
  mkdir -p "$work/big" && truncate -s 1G "$work/big/zeros.bin"
  (cd "$work/big" && gcab -c -z "$work/big.cab" zeros.bin)
  rm -rf "$work/out" "$work/big/zeros.bin" && mkdir "$work/out"
  peak=$(cd "$work" && /usr/bin/time -f %M "$build/cabarc" -p -o x big.cab '*' 'out\' 2>&1 >/dev/null | tail -1)
  echo "one 1 GiB file from a $(stat -c %s "$work/big.cab")-byte cabinet: cabarc peak resident size ${peak} KB"
fi
