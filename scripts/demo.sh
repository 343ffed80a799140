#!/usr/bin/env bash
# The main job on a built-in sample: builds everything, makes a sample
# installation (with an HTTP server, OSGi plug-ins, CKEditor, dojo and a Java
# runtime) and a hotfix package with mkfix, and runs the package.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/deps.sh"
build="$here/build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPVELOR_FAULT_INJECTION=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target upvelor mkfix cabarc TreeFilePatch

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
# The components the package replaces whole, each made from a tree: the
# HTTP server (a zip), the OSGi plug-ins, CKEditor and dojo (cabinets), and
# the Java runtime (a tree diff from the installed runtime to the new one,
# applied by the carried Java tool run by the runtime itself).
tree() {  # DIR TAG COUNT: COUNT small files in a few subdirectories
  mkdir -p "$1"
  for i in $(seq "$3"); do
    mkdir -p "$1/d$((i % 4))"
    printf '%s file %s\n' "$2" "$i" > "$1/d$((i % 4))/f$i.txt"
  done
}
comp="$demo/components"
tree "$comp/hts-old" "old HTTP server" 40;   tree "$comp/hts-new" "new HTTP server" 35
tree "$comp/osgi-old" "old plug-in" 30;      tree "$comp/osgi-new" "new plug-in" 32
tree "$comp/ck-old" "old editor" 20;         tree "$comp/ck-new" "new editor" 22
tree "$comp/dojo-old" "dojo 1.10.0" 25;      tree "$comp/dojo-new" "dojo 1.16.4" 28
mkdir -p "$comp/dojo-old-template" "$comp/dojo-new/template"
printf 'dojo 1.10.0 page\n' > "$comp/dojo-old-template/page.html"
printf 'dojo 1.16.4 page\n' > "$comp/dojo-new/template/page.html"
mkdir -p "$comp/jvm-old/bin" "$comp/jvm-old/lib/security" "$comp/jvm-old/lib/modules"
printf '#!/bin/sh\nexec java "$@"\n' > "$comp/jvm-old/bin/java"
chmod 755 "$comp/jvm-old/bin/java"
printf 'grant { permission java.security.AllPermission; };\n' > "$comp/jvm-old/lib/security/java.pol"
for i in $(seq 300); do head -c $((200 + i)) /dev/urandom > "$comp/jvm-old/lib/modules/c$i.class"; done
cp -a "$comp/jvm-old" "$comp/jvm-new"
printf 'patched by hotfix 17' >> "$comp/jvm-new/lib/modules/c7.class"
rm "$comp/jvm-new/lib/modules/c8.class"
printf 'a class of hotfix 17\n' > "$comp/jvm-new/lib/modules/hf17.class"
cat > "$pkg/manifest.json" <<'JSON'
{
  "kind": "hotfix",
  "base": {"label": "Release 11.0.1FP9|June 03, 2024", "tree": "base"},
  "new":  {"label": "Release 11.0.1FP9 HF17|December 18, 2024", "tree": "new"},
  "files": [
    {"name": "vvelor.dll", "dir": "program", "action": "patch"},
    {"name": "sub\\readme.txt", "dir": "program", "action": "replace"},
    {"name": "forms\\mail.ntf", "dir": "data", "action": "replace"},
    {"name": "hts\\htswindows.zip", "dir": "program", "action": "replace",
     "component": {"kind": "hts", "tree": "../components/hts-new"}},
    {"name": "osgi\\shared\\eclipse\\plugins\\osgi_plugins.cab", "dir": "program", "action": "replace",
     "component": {"kind": "osgi", "tree": "../components/osgi-new"}},
    {"name": "corvan\\html\\ckeditor\\ckeditor.cab", "dir": "data", "action": "replace",
     "component": {"kind": "ckeditor", "tree": "../components/ck-new"}},
    {"name": "corvan\\js\\dojo-1.16.4\\cvn-dojo.cab", "dir": "data", "action": "replace",
     "component": {"kind": "dojo", "tree": "../components/dojo-new"}},
    {"name": "jvm_patch.diff", "dir": "program", "action": "replace",
     "component": {"kind": "jvm", "base": "../components/jvm-old", "tree": "../components/jvm-new"}}
  ],
  "license": "license.txt"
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
cp -a "$comp/hts-old" "$program/hts"
mkdir -p "$program/osgi/shared/eclipse"
cp -a "$comp/osgi-old" "$program/osgi/shared/eclipse/plugins"
cp -a "$comp/jvm-old" "$program/jvm"
for d in DATA1 DATA2; do
  mkdir -p "$demo/C/MIRAL/$d/corvan/html" "$demo/C/MIRAL/$d/corvan/js" "$demo/C/MIRAL/$d/corvan/template"
  cp -a "$comp/ck-old" "$demo/C/MIRAL/$d/corvan/html/ckeditor"
  cp -a "$comp/dojo-old" "$demo/C/MIRAL/$d/corvan/js/dojo-1.10.0"
  cp -a "$comp/dojo-old-template" "$demo/C/MIRAL/$d/corvan/template/dojo-1.10.0"
  cp "$pkg/base/forms/mail.ntf" "$demo/C/MIRAL/$d/forms/"
  printf '[Velor]\r\nDirectory=C:\\MIRAL\\%s\r\n' "$d" > "$demo/C/MIRAL/$d/VELOR.INI"
done
cp "$here/scripts/sample-registry.reg" "$UPVELOR_REGISTRY"

echo "== mkfix: building the sample package"
"$mkfix" "$pkg/manifest.json" --allow-dir "$comp" -o "$demo/HF17.bin"
ls -l "$demo/HF17.bin"

cd "$demo/work"
echo "== the package's contents"
"$demo/HF17.bin" contents || true
echo "== extracting the payload into $demo/extracted"
"$demo/HF17.bin" extract "$demo/extracted"
ls -lR "$demo/extracted"
cmp "$demo/extracted/sub/readme.txt" "$pkg/new/sub/readme.txt" && echo "sub/readme.txt: identical to the new release"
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
echo "== the components after the upgrade"
check() {  # INSTALLED EXPECTED NAME [diff options]
  if diff -r "${@:4}" "$2" "$1" >/dev/null; then echo "$3: exactly the package's tree"; else echo "$3: DIFFERS"; exit 1; fi
}
check "$program/hts" "$comp/hts-new" "HTTP server"
check "$program/osgi/shared/eclipse/plugins" "$comp/osgi-new" "OSGi plug-ins"
check "$program/jvm" "$comp/jvm-new" "Java runtime"
for d in DATA1 DATA2; do
  check "$demo/C/MIRAL/$d/corvan/html/ckeditor" "$comp/ck-new" "CKEditor in $d"
  check "$demo/C/MIRAL/$d/corvan/js/dojo-1.16.4" "$comp/dojo-new" "dojo 1.16.4 in $d" --exclude=template
  check "$demo/C/MIRAL/$d/corvan/template/dojo-1.16.4" "$comp/dojo-new/template" "dojo 1.16.4 template in $d"
done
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
# The component directories hold exactly what they held: no file or
# directory more or less.
for d in MIRAL/CORVAN/hts MIRAL/CORVAN/osgi MIRAL/CORVAN/jvm MIRAL/DATA1/corvan MIRAL/DATA2/corvan; do
  diff -r "$demo/C.start/$d" "$demo/C/$d" || changed=1
done
# What the runs added: their records, kept for a later run.
added=$(cd "$demo/C" && find . -type f | sed 's|^\./||' | while read -r rel; do
  [ -e "$demo/C.start/$rel" ] || echo "$rel"; done)
if [ "$changed" = 0 ]; then
  echo "byte-identical: all $(find "$demo/C.start" -type f | wc -l) files of the installation are as they were, and the components' directories hold nothing more"
  echo "(VELOR.INI in each data directory also records the revert: $(grep '^CFP_LP_PREV=' "$program/../DATA1/VELOR.INI" | tr -d '\r'))"
else
  echo "NOT identical"; exit 1
fi
echo "records the runs left beside them:"; echo "$added" | sed 's/^/  /'
echo "== the upgrade log, merged into $program/UPGRADE.LOG"
cat "$program/UPGRADE.LOG"
echo "== to run the package by hand, see \"Run the demo's package by hand\" in README.md (demo=$demo)"
