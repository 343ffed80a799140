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
mkdir -p "$demo/tmp" "$demo/extracted"
export TEMP="$demo/tmp"
unset UPVELOR_ANSWERS

# The sample installation: program directory at the base release, two data
# directories, and the release trees the package is built from.
install="$demo/install"
mkdir -p "$install/PROGRAM" "$install/DATA1" "$install/DATA2"
pkg="$demo/package-src"
mkdir -p "$pkg/base/sub" "$pkg/new/sub" "$pkg/base/forms" "$pkg/new/forms"
head -c 200000 /dev/urandom > "$pkg/base/vvelor.dll"
cp "$pkg/base/vvelor.dll" "$pkg/new/vvelor.dll"; head -c 4096 /dev/urandom >> "$pkg/new/vvelor.dll"
printf 'release notes, base\n' > "$pkg/base/sub/readme.txt"
printf 'release notes, hotfix 17\n%.0s' {1..200} > "$pkg/new/sub/readme.txt"
printf 'old form\n' > "$pkg/base/forms/mail.ntf"
printf 'new form\n' > "$pkg/new/forms/mail.ntf"
printf 'Licence of the sample package.\n' > "$pkg/license.txt"
cp -r "$pkg/base/." "$install/PROGRAM/"
cat > "$pkg/manifest.json" <<'JSON'
{
  "kind": "hotfix",
  "base": {"label": "Release 11.0.1FP9|June 03, 2024", "tree": "base"},
  "new":  {"label": "Release 11.0.1FP9 HF17|December 18, 2024", "tree": "new"},
  "files": [
    {"name": "vvelor.dll", "dir": "program", "action": "replace"},
    {"name": "sub\\readme.txt", "dir": "program", "action": "replace"},
    {"name": "forms\\mail.ntf", "dir": "data", "action": "replace"}
  ],
  "license": "license.txt"
}
JSON

echo "== mkfix: building the sample package"
"$build/mkfix" "$pkg/manifest.json" -o "$demo/HF17.bin"
ls -l "$demo/HF17.bin"

cd "$demo"
echo "== the package's contents"
"$demo/HF17.bin" contents || true
echo "== extracting the payload into $demo/extracted"
"$demo/HF17.bin" extract "$demo/extracted"
ls -l "$demo/extracted"
cmp "$demo/extracted/vvelor.dll" "$pkg/new/vvelor.dll" && echo "vvelor.dll: identical to the new release"
cmp "$demo/extracted/readme.txt" "$pkg/new/sub/readme.txt" && echo "readme.txt: identical to the new release"
echo "== an unattended run (this build stops after the start of the run)"
status=0; "$demo/HF17.bin" nouser || status=$?
echo "exit status $status"
echo "== the upgrade log ($TEMP/UPGRADE.LOG)"
cat "$TEMP/UPGRADE.LOG"
