#!/usr/bin/env bash
# The main job on a built-in sample: builds everything, makes a sample
# installation and a hotfix package with mkfix, and runs the package.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/deps.sh"
build="$here/build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target upvelor mkfix

demo="$here/demo"
rm -rf "$demo"
mkdir -p "$demo/tmp" "$demo/extracted" "$demo/work"
export TEMP="$demo/tmp"
unset UPVELOR_ANSWERS LOCKUNCHECK
mkfix="$build/mkfix"

# The release trees the package is built from.
pkg="$demo/package-src"
mkdir -p "$pkg/base/sub" "$pkg/new/sub" "$pkg/base/forms" "$pkg/new/forms"
"$mkfix" pe --file-version 11.0.1.9 --product-version 11.0.1.9 \
  --release "Release 11.0.1FP9|June 03, 2024" -o "$pkg/base/vstrings.dll"
head -c 300000 /dev/urandom > "$pkg/base/vvelor.dll"
# The hotfix changes a few bytes in place and inserts a block: a patch entry.
{
  head -c 1000 "$pkg/base/vvelor.dll"
  printf 'HF17'
  dd if="$pkg/base/vvelor.dll" iflag=skip_bytes,count_bytes skip=1004 count=149000 status=none
  for i in $(seq 50); do printf 'inserted by hotfix 17 '; done
  tail -c +150001 "$pkg/base/vvelor.dll"
} > "$pkg/new/vvelor.dll"
printf 'release notes, base\n' > "$pkg/base/sub/readme.txt"
printf 'release notes, hotfix 17\n%.0s' {1..200} > "$pkg/new/sub/readme.txt"
printf 'old form\n' > "$pkg/base/forms/mail.ntf"
printf 'new form\n' > "$pkg/new/forms/mail.ntf"
printf 'Licence of the sample package.\n' > "$pkg/license.txt"
# This build has no cabinet archiver or Java diff tool yet; the sample has
# no component entries, so stand-ins take their places in the package.
printf 'stand-in: this build has no cabinet archiver\n' > "$pkg/cabarc-standin"
printf 'stand-in: this build has no Java diff tool\n' > "$pkg/patchtool-standin"
cat > "$pkg/manifest.json" <<'JSON'
{
  "kind": "hotfix",
  "base": {"label": "Release 11.0.1FP9|June 03, 2024", "tree": "base"},
  "new":  {"label": "Release 11.0.1FP9 HF17|December 18, 2024", "tree": "new"},
  "files": [
    {"name": "vvelor.dll", "dir": "program", "action": "patch"},
    {"name": "sub\\readme.txt", "dir": "program", "action": "replace"},
    {"name": "forms\\mail.ntf", "dir": "data", "action": "replace"}
  ],
  "license": "license.txt",
  "tools": {"cabarc": "cabarc-standin", "PatchTool": "patchtool-standin"}
}
JSON

# The sample installation on drive C: (the program directory at the base
# release, two data directories with VELOR.INI) and its registry.
export UPVELOR_DRIVE_C="$demo/C"
export UPVELOR_REGISTRY="$demo/registry.reg"
program="$demo/C/MIRAL/CORVAN"
mkdir -p "$program/hotfix" "$demo/C/MIRAL/DATA1/forms" "$demo/C/MIRAL/DATA2/forms"
cp -r "$pkg/base/." "$program/"
rm -r "$program/forms"
for d in DATA1 DATA2; do
  cp "$pkg/base/forms/mail.ntf" "$demo/C/MIRAL/$d/forms/"
  printf '[Velor]\r\nDirectory=C:\\MIRAL\\%s\r\n' "$d" > "$demo/C/MIRAL/$d/VELOR.INI"
done
cat > "$UPVELOR_REGISTRY" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Miral\Corvan]
"Path"="C:\\Miral\\Corvan"

[HKEY_LOCAL_MACHINE\Software\Miral\Corvan\Partition1]
"DataPath"="C:\\Miral\\Data1"

[HKEY_LOCAL_MACHINE\Software\Miral\Corvan\Partition2]
"DataPath"="C:\\Miral\\Data2"
REG

echo "== mkfix: building the sample package"
"$mkfix" "$pkg/manifest.json" -o "$demo/HF17.bin"
ls -l "$demo/HF17.bin"

cd "$demo/work"
echo "== the package's contents"
"$demo/HF17.bin" contents || true
echo "== extracting the payload into $demo/extracted"
"$demo/HF17.bin" extract "$demo/extracted"
ls -l "$demo/extracted"
cmp "$demo/extracted/readme.txt" "$pkg/new/sub/readme.txt" && echo "readme.txt: identical to the new release"
echo "== the release text the carried tool reads from vstrings.dll"
"$build/UpdateVersion" "$program" myversion read && echo "currver.txt: $(cat "$program/currver.txt")"
# The installation as it is before the upgrade, to compare with after the
# revert.
cp -a "$demo/C" "$demo/C.start"

run() {  # the package with its words; prints and returns its exit status
  local status=0
  "$demo/HF17.bin" "$@" || status=$?
  echo "exit status $status"
  return $status
}

echo "== an unattended upgrade of the base release to hotfix 17"
run nouser
echo "release text now: $("$build/UpdateVersion" "$program" myversion read >/dev/null && cat "$program/currver.txt")"
echo "== listfix (the box goes to standard error without a terminal)"
run listfix
echo "== fixdetails"
run fixdetails
echo "== an unattended revert to the base release"
run nouser revert Release 11.0.1FP9
echo "release text now: $("$build/UpdateVersion" "$program" myversion read >/dev/null && cat "$program/currver.txt")"

echo "== every file of the installation against the start"
# The product ini keeps one line of history on purpose: CFP_LP_PREV names
# the release the revert came from. Everything else must be as it was.
same() {  # start-file current-file
  if [ "$(basename "$1")" = VELOR.INI ]; then
    grep -v '^CFP_LP_PREV=' "$2" | cmp -s "$1" -
  else
    cmp -s "$1" "$2"
  fi
}
changed=0
while IFS= read -r -d '' f; do
  rel=${f#"$demo/C.start/"}
  if [ ! -f "$demo/C/$rel" ] || ! same "$f" "$demo/C/$rel"; then
    echo "differs or missing: $rel"; changed=1
  fi
done < <(find "$demo/C.start" -type f -print0)
# What the runs added: their records, kept for a later run.
added=$(cd "$demo/C" && find . -type f | sed 's|^\./||' | while read -r rel; do
  [ -e "$demo/C.start/$rel" ] || echo "$rel"; done)
if [ "$changed" = 0 ]; then
  echo "byte-identical: all $(find "$demo/C.start" -type f | wc -l) files of the installation are as they were"
  echo "(VELOR.INI in each data directory also records the revert: $(grep '^CFP_LP_PREV=' "$program/../DATA1/VELOR.INI" | tr -d '\r'))"
else
  echo "NOT identical"; exit 1
fi
echo "records the runs left beside them:"; echo "$added" | sed 's/^/  /'
echo "== the upgrade log, merged into $program/UPGRADE.LOG"
cat "$program/UPGRADE.LOG"
