#!/usr/bin/env bash
# Whole-run timing: unpacking one cabinet of a 2,000-file tree (200 MB,
# mixed content, a few directories), packed once with `gcab -c -z`
# (MSZIP), by our `cabarc -p -o x CAB * DEST\` against `gcab -x -C DEST
# CAB`. Prints both times and the ratio gcab / cabarc (above 1: cabarc is
# the faster).
#
#   bench/cabarc_vs_gcab.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR holds cabarc (default: build-rel, a Release build). Installs
# gcab and hyperfine through apt-get when they are missing; without
# hyperfine it times a loop itself. The work directory is removed at the
# end unless KEEP_WORK=1.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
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
mkdir -p "$work/tree" "$work/out"

# Pools the files are cut from: random bytes (incompressible) and numbered
# text lines (compressible about 4:1).
pool_size=$((8 * 1024 * 1024))
head -c "$pool_size" /dev/urandom > "$work/random.pool"
seq -f "record %g of the sample tree, state=ready, owner=corvan" 1 200000 > "$work/text.pool"
truncate -s "$pool_size" "$work/text.pool"

# Sizes spread from half to one and a half times the mean, summing to
# 200 MB, over eight directories, two of them nested.
mean=$((total / files))
dirs=(conf lib bin plugins plugins/core plugins/core/x web web/static)
for d in "${dirs[@]}"; do mkdir -p "$work/tree/$d"; done
slice() {  # POOL OFFSET COUNT
  dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none
}
made=0
for i in $(seq 0 $((files - 1))); do
  if [ "$i" -eq $((files - 1)) ]; then
    size=$((total - made))
  else
    size=$((mean / 2 + (i * 7919) % (mean + 1)))
  fi
  made=$((made + size))
  name="${dirs[$((i % ${#dirs[@]}))]}/$(printf 'file%04d.dat' "$i")"
  offset=$(((i * 104729) % (pool_size - size)))
  case $((i % 3)) in
    0) slice "$work/random.pool" "$offset" "$size" ;;
    1) slice "$work/text.pool" "$offset" "$size" ;;
    2) { slice "$work/random.pool" "$offset" $((size / 2)); slice "$work/text.pool" "$offset" $((size - size / 2)); } ;;
  esac > "$work/tree/$name"
done
(cd "$work/tree" && gcab -c -z "$work/tree.cab" ./*)
echo "tree: $files files, $(du -sb "$work/tree" | cut -f1) bytes; cabinet $(stat -c %s "$work/tree.cab") bytes"

cabarc_cmd="cd '$work' && '$build/cabarc' -p -o x tree.cab '*' 'out\\'"
gcab_cmd="gcab -x -C '$work/out' '$work/tree.cab'"
fresh="rm -rf '$work/out' && mkdir '$work/out'"

# One run of each first, checked: both must give the tree back.
eval "$fresh" && eval "$cabarc_cmd" >/dev/null
diff -r "$work/tree" "$work/out" >/dev/null || { echo "cabarc_vs_gcab: cabarc did not give the tree back" >&2; exit 1; }
eval "$fresh" && eval "$gcab_cmd" >/dev/null
diff -r "$work/tree" "$work/out" >/dev/null || { echo "cabarc_vs_gcab: gcab did not give the tree back" >&2; exit 1; }

if command -v hyperfine >/dev/null; then
  hyperfine --style basic --warmup 1 --runs "$runs" --prepare "$fresh" --export-csv "$work/times.csv" \
    -n cabarc "$cabarc_cmd" -n gcab "$gcab_cmd"
  cabarc_s=$(awk -F, '$1 == "cabarc" {print $2}' "$work/times.csv")
  gcab_s=$(awk -F, '$1 == "gcab" {print $2}' "$work/times.csv")
else
  mean_of() {  # COMMAND: mean wall time of RUNS runs after a fresh directory each
    local sum=0 start end
    for _ in $(seq "$runs"); do
      eval "$fresh"
      start=$(date +%s.%N)
      eval "$1" >/dev/null
      end=$(date +%s.%N)
      sum=$(echo "$sum + $end - $start" | bc -l)
    done
    echo "$sum / $runs" | bc -l
  }
  cabarc_s=$(mean_of "$cabarc_cmd")
  gcab_s=$(mean_of "$gcab_cmd")
fi
awk -v c="$cabarc_s" -v g="$gcab_s" \
  'BEGIN { printf "cabarc %.3f s, gcab -x %.3f s, ratio gcab/cabarc %.2fx\n", c, g, g / c }'
