#!/usr/bin/env bash
# Patch payload size per kind on real point-release pairs, against the
# general tools. Each pair's two releases are fetched (bench_lib.sh's fetch:
# kept in a cache, never in the repository); every regular file present in
# both with other bytes becomes a patch entry of one hotfix, which mkfix
# builds, telling for each entry the size of every payload it made (block
# list, zstd delta, whole file as DCL and as zstd) and the one it chose.
# The same files go through `xdelta3 -9 -D`, `zstd -19` (the whole new
# file) and `zstd -19 --patch-from` (the command-line tool's delta, as a
# check of ours). -D, because without it xdelta3 gunzips a .gz input and
# gzips it again when it decodes, which does not give the file back byte
# for byte (it says so); its size without -D is shown beside, for the
# record, and not held against the goal.
#
#   bench/delta_pairs.sh [PAIR...]
#
# PAIR is deb:NAME:OLD:NEW or npm:NAME:OLD:NEW (versions as apt and npm name
# them). Without pairs, five real point releases with native code. Prints
# per pair the summed bytes of each column and whether the chosen payloads
# are at most xdelta3's and at most the whole files zstd makes; exits 0
# when every pair meets both, 1 when one does not, 77 when a pair could not
# be fetched.
#
# UPVELOR_BUILD: a build directory with mkfix and upvelor (default: build,
# built here when missing; payload sizes do not depend on the build type).
# UPVELOR_PAIR_CACHE: where the downloads are kept (default
# ~/.cache/upvelor-pairs).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${UPVELOR_BUILD:-$here/build}
cache=${UPVELOR_PAIR_CACHE:-$HOME/.cache/upvelor-pairs}
. "$here/bench/bench_lib.sh"  # fetch

for tool in xdelta3 zstd python3; do
  command -v "$tool" >/dev/null || { echo "delta_pairs: $tool is needed (Debian package $tool)" >&2; exit 2; }
done
if [ ! -x "$build/mkfix" ] || [ ! -x "$build/upvelor" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j2 --target upvelor mkfix cabarc UpdateVersion TreeFilePatch >/dev/null
fi

pairs=("$@")
if [ ${#pairs[@]} -eq 0 ]; then
  pairs=(
    deb:libssl3:3.0.20-1~deb12u2:3.0.22-1~deb12u2
    deb:libpython3.11:3.11.2-6+deb12u8:3.11.2-6+deb12u9
    deb:postgresql-15:15.18-0+deb12u1:15.20-0+deb12u1
    npm:@esbuild/linux-x64:0.25.11:0.25.12
    npm:@swc/core-linux-x64-gnu:1.16.21:1.16.22
  )
fi

# measure ROOT NAME: the table row of the pair unpacked in ROOT/base and
# ROOT/new; 1 when the chosen payloads miss a goal.
measure() {
  python3 - "$1" "$2" "$build/mkfix" <<'PY'
import json, os, re, stat, subprocess, sys

root, pair, mkfix = sys.argv[1], sys.argv[2], sys.argv[3]
base, new = os.path.join(root, "base"), os.path.join(root, "new")

def files(tree):
    out = {}
    for d, _, names in os.walk(tree):
        for n in names:
            p = os.path.join(d, n)
            if stat.S_ISREG(os.lstat(p).st_mode):
                out[os.path.relpath(p, tree)] = p
    return out

def same(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as x, open(b, "rb") as y:
        return x.read() == y.read()

old, nxt = files(base), files(new)
changed = sorted(r for r in old.keys() & nxt.keys() if not same(old[r], nxt[r]))
if not changed:
    print("%-36s no file changed" % pair)
    sys.exit(0)
manifest = {
    "kind": "hotfix",
    "base": {"label": "Release 11.0.1FP9|June 03, 2024", "tree": "base"},
    "new": {"label": "Release 11.0.1FP9 HF17|December 18, 2024", "tree": "new"},
    "files": [{"name": r, "dir": "program", "action": "patch"} for r in changed],
}
with open(os.path.join(root, "manifest.json"), "w") as f:
    json.dump(manifest, f)
run = subprocess.run([mkfix, os.path.join(root, "manifest.json"), "-o", os.path.join(root, "package.bin")],
                     capture_output=True, text=True)
if run.returncode != 0:
    print("%-36s mkfix failed: %s" % (pair, run.stderr.strip()[:200]))
    sys.exit(1)

# "mkfix: files[i] "NAME": KIND, N bytes; sizes: KIND N, ..." or
# "mkfix: files[i] "NAME": stored whole, ... (N bytes compressed); sizes: ..."
kinds = ["block list", "zstd delta", "whole file (DCL)", "whole file (zstd)"]
total = {k: 0 for k in kinds}
chosen, counts = 0, {}
for line in run.stderr.splitlines():
    m = re.match(r'mkfix: files\[\d+\] ".*": (.*); sizes: (.*)$', line)
    if not m:
        continue
    sizes = {}
    for part in m.group(2).split(", "):
        kind, size = part.rsplit(" ", 1)
        sizes[kind] = int(size)
    for k in kinds:
        total[k] += sizes.get(k, 0)
    head = m.group(1)
    if head.startswith("stored whole"):
        kind = "whole file (DCL)" if sizes["whole file (DCL)"] <= sizes["whole file (zstd)"] else "whole file (zstd)"
        size = sizes[kind]
    else:
        kind, size = re.match(r"(.*), (\d+) bytes$", head).groups()
        size = int(size)
    chosen += size
    counts[kind] = counts.get(kind, 0) + 1

def tool(args):
    return len(subprocess.run(args, capture_output=True, check=True).stdout)

xdelta = sum(tool(["xdelta3", "-9", "-D", "-e", "-c", "-s", old[r], nxt[r]]) for r in changed)
regzip = sum(tool(["xdelta3", "-q", "-9", "-e", "-c", "-s", old[r], nxt[r]]) for r in changed)
whole = sum(tool(["zstd", "-19", "-q", "-c", nxt[r]]) for r in changed)
patch_from = sum(tool(["zstd", "-19", "-q", "-c", "--patch-from=" + old[r], nxt[r]]) for r in changed)
new_bytes = sum(os.path.getsize(nxt[r]) for r in changed)
ok = chosen <= xdelta and chosen <= whole
print("| %s | %d | %d | %d | %d | %d | %d | **%d** | %d | %d | %d | %d | %.2f | %s | %s |" % (
    pair, len(changed), new_bytes, total["block list"], total["zstd delta"], total["whole file (DCL)"],
    total["whole file (zstd)"], chosen, xdelta, regzip, whole, patch_from, chosen / xdelta,
    ", ".join("%s %d" % (k, n) for k, n in sorted(counts.items())), "yes" if ok else "NO"))
sys.exit(0 if ok else 1)
PY
}

echo "| pair | files | new bytes | block list | zstd delta | whole DCL | whole zstd | chosen | xdelta3 -9 -D | xdelta3 -9 (regzip) | zstd -19 | zstd -19 --patch-from | chosen/xdelta3 | kinds chosen | goals met |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|"
all_met=0
for pair in "${pairs[@]}"; do
  IFS=: read -r kind name old new <<<"$pair"
  root=$(mktemp -d "${TMPDIR:-/tmp}/delta-pair-XXXXXX")
  if ! fetch "$kind" "$name" "$old" "$root/base" || ! fetch "$kind" "$name" "$new" "$root/new"; then
    echo "could not fetch $pair"; rm -rf "$root"; exit 77
  fi
  measure "$root" "$kind:$name $old -> $new" || all_met=1
  rm -rf "$root"
done
exit $all_met
