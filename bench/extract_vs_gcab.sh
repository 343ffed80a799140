#!/usr/bin/env bash
# Whole-run timing: `PACKAGE extract DIR` of a package of 2,000 replaced
# files (200 MB, mixed content) against `gcab -x` of the same tree packed
# as a cabinet with `gcab -c -z`, in the same run. Prints both times and
# the ratio gcab / extract (above 1: extract is the faster).
#
#   bench/extract_vs_gcab.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR holds upvelor and mkfix (default: build-rel, a Release build).
# Installs gcab and hyperfine through apt-get when they are missing; without
# hyperfine it times a loop itself. The work directory is removed at the end
# unless KEEP_WORK=1.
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
command -v gcab >/dev/null || { echo "extract_vs_gcab: gcab is needed" >&2; exit 2; }
[ -x "$build/upvelor" ] && [ -x "$build/mkfix" ] || { echo "extract_vs_gcab: no upvelor/mkfix in $build" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/extract-bench-XXXXXX")
[ "${KEEP_WORK:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work/base" "$work/out" "$work/tmp"

make_sample_tree "$work" new "$files" "$total"
manifest_files=""
for name in $(cd "$work/new" && ls); do
  manifest_files+="${manifest_files:+,}{\"name\": \"$name\", \"dir\": \"program\", \"action\": \"replace\"}"
done
cat > "$work/manifest.json" <<JSON
{
  "kind": "plain",
  "base": {"label": "Release 1|June 01, 2024", "tree": "base"},
  "new": {"label": "Release 2|July 01, 2024", "tree": "new"},
  "files": [$manifest_files]
}
JSON
"$build/mkfix" "$work/manifest.json" -o "$work/package"
(cd "$work/new" && gcab -c -z "$work/tree.cab" ./*)
echo "tree: $files files, $(du -sb "$work/new" | cut -f1) bytes; package $(stat -c %s "$work/package") bytes, cabinet $(stat -c %s "$work/tree.cab") bytes"

export TEMP="$work/tmp"
extract_cmd="'$work/package' extract '$work/out'"
gcab_cmd="gcab -x -C '$work/out' '$work/tree.cab'"
fresh="rm -rf '$work/out' && mkdir '$work/out'"

# One run of each first, checked: both must give the tree back.
gives_back extract_vs_gcab extract "$fresh" "$extract_cmd" "$work/new" "$work/out"
gives_back extract_vs_gcab gcab "$fresh" "$gcab_cmd" "$work/new" "$work/out"

read -r extract_s gcab_s < <(time_two "$work" "$runs" "$fresh" extract "$extract_cmd" gcab "$gcab_cmd")
awk -v e="$extract_s" -v g="$gcab_s" \
  'BEGIN { printf "extract %.3f s, gcab -x %.3f s, ratio gcab/extract %.2fx\n", e, g, g / e }'
