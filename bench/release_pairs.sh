#!/usr/bin/env bash
# Real release pairs through the whole product: each pair's two releases are
# fetched (Debian's packages with apt-get download, the npm registry's with
# npm pack; kept in a cache, never in the repository), made into a hotfix
# by mkfix (every changed, added and removed file and link an entry), and
# applied unattended to a sample installation holding the older release,
# then reverted. After each run every path of the release tree is compared
# with the release it should be, in type, bytes, mode and link target.
#
#   bench/release_pairs.sh [PAIR...]
#
# PAIR is deb:NAME:OLD:NEW or npm:NAME:OLD:NEW (versions as apt and npm name
# them), applied as files of the program directory; or that followed by
# @ckeditor, @dojo or @jvm=SUBDIR, applied as that component (CKEditor in
# each data directory; dojo there too, with a template page beside it as
# the product ships it; a Java runtime, the release's SUBDIR, as the
# program directory's jvm). Without pairs, a set of real pairs is tried.
# Prints per pair the entries, the times, the log size and the paths that
# differ; exits 0 when every pair came out exact, 1 when one did not, 77
# when a pair could not be fetched (no network: the caller may count it
# skipped).
#
# UPVELOR_BUILD: a build directory with upvelor and mkfix (default: build,
# the demo's, built here when missing). UPVELOR_PAIR_CACHE: where the
# downloads are kept (default ~/.cache/upvelor-pairs).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${UPVELOR_BUILD:-$here/build}
cache=${UPVELOR_PAIR_CACHE:-$HOME/.cache/upvelor-pairs}
helper="$here/bench/tree_pair.py"
. "$here/bench/bench_lib.sh"  # fetch

if [ ! -x "$build/upvelor" ] || [ ! -x "$build/mkfix" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" --target upvelor mkfix cabarc UpdateVersion TreeFilePatch >/dev/null
fi
mkfix="$build/mkfix"

pairs=("$@")
if [ ${#pairs[@]} -eq 0 ]; then
  pairs=(
    npm:ms:2.1.2:2.1.3
    npm:dojo:1.16.4:1.17.3
    npm:ckeditor4:4.22.1:4.23.0
    npm:typescript:5.4.5:5.5.4
    deb:tzdata:2026b-0+deb12u1:2026f-0+deb12u1
    deb:linux-libc-dev:6.1.176-1:6.1.194-1
    deb:postgresql-15:15.18-0+deb12u1:15.20-0+deb12u1
    deb:libc6:2.36-9+deb12u14:2.36-9+deb12u15
    npm:ckeditor4:4.22.1:4.23.0@ckeditor
    npm:dojo:1.16.4:1.17.3@dojo
    deb:openjdk-17-jre-headless:17.0.19+10-1~deb12u2:17.0.21.1+2-1~deb12u1@jvm=usr/lib/jvm/java-17-openjdk-amd64
  )
fi

# install ROOT: a sample installation on drive C: below ROOT, its program
# directory holding the release strings, and the base release where the
# pair's form puts it.
install() {
  local root=$1 program="$1/C/MIRAL/CORVAN" d
  mkdir -p "$program" "$root/tmp" "$root/work"
  cp -a "$root/base/vstrings.dll" "$program/"
  for d in DATA1 DATA2; do
    mkdir -p "$root/C/MIRAL/$d"
    printf '[Velor]\r\nDirectory=C:\\MIRAL\\%s\r\n' "$d" > "$root/C/MIRAL/$d/VELOR.INI"
    case $as in
      ckeditor) mkdir -p "$root/C/MIRAL/$d/corvan/html"
                cp -a "$root/base/tree" "$root/C/MIRAL/$d/corvan/html/ckeditor" ;;
      dojo) mkdir -p "$root/C/MIRAL/$d/corvan/js" "$root/C/MIRAL/$d/corvan/template"
            cp -a "$root/base/tree" "$root/C/MIRAL/$d/corvan/js/dojo-$old"
            cp -a "$root/base/template" "$root/C/MIRAL/$d/corvan/template/dojo-$old" ;;
    esac
  done
  case $as in
    files) cp -a "$root/base/tree" "$program/tree" ;;
    jvm) cp -a "$root/base/tree" "$program/jvm" ;;
  esac
  cp "$here/scripts/sample-registry.reg" "$root/registry.reg"
}

# compare ROOT SIDE VERSION OTHER: the installation holds SIDE's release
# (base or new, at VERSION) where the pair's form puts it, and nothing of
# the OTHER version's; 1 when it does not.
compare() {
  local root=$1 side=$2 version=$3 other=$4 program="$1/C/MIRAL/CORVAN" d bad=0
  case $as in
    files) python3 "$helper" compare "$root/$side/tree" "$program/tree" || bad=1 ;;
    jvm) python3 "$helper" compare "$root/$side/tree" "$program/jvm" || bad=1
         if compgen -G "$program/jvm_patched*" >/dev/null; then echo "  left behind: jvm_patched"; bad=1; fi ;;
    *)
      for d in DATA1 DATA2; do
        local data="$root/C/MIRAL/$d/corvan"
        if [ "$as" = ckeditor ]; then
          python3 "$helper" compare "$root/$side/tree" "$data/html/ckeditor" || bad=1
        else
          python3 "$helper" compare "$root/$side/tree" "$data/js/dojo-$version" || bad=1
          python3 "$helper" compare "$root/$side/template" "$data/template/dojo-$version" || bad=1
          for left in "$data/js/dojo-$other" "$data/template/dojo-$other"; do
            if [ -e "$left" ]; then echo "  left behind: ${left#"$root"/}"; bad=1; fi
          done
        fi
      done ;;
  esac
  return $bad
}

# run ROOT WORDS...: the package on the installation; sets status and secs.
run() {
  local root=$1 start end
  shift
  start=$(date +%s.%N)
  status=0
  (cd "$root/work" && env -u UPVELOR_ANSWERS -u LOCKUNCHECK TEMP="$root/tmp" UPVELOR_DRIVE_C="$root/C" \
     UPVELOR_REGISTRY="$root/registry.reg" "$root/package.bin" "$@" >"$root/out.txt" 2>&1) || status=$?
  end=$(date +%s.%N)
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
}

all_exact=0
for pair in "${pairs[@]}"; do
  as=files sub=
  if [[ $pair == *@* ]]; then
    as=${pair#*@}
    pair=${pair%%@*}
    if [[ $as == *=* ]]; then sub=${as#*=}; as=${as%%=*}; fi
  fi
  case $as in
    files|ckeditor|dojo|jvm) ;;
    *) echo "release_pairs: unknown form @$as (files, ckeditor, dojo or jvm=SUBDIR)" >&2; exit 2 ;;
  esac
  IFS=: read -r kind name old new <<<"$pair"
  echo "== $kind $name $old -> $new${sub:+ ($sub)} as ${as}"
  root=$(mktemp -d "${TMPDIR:-/tmp}/release-pair-XXXXXX")
  if ! fetch "$kind" "$name" "$old" "$root/base/release" || ! fetch "$kind" "$name" "$new" "$root/new/release"; then
    echo "could not fetch the pair"; rm -rf "$root"; exit 77
  fi
  for side in base new; do
    if [ ! -d "$root/$side/release/$sub" ]; then
      echo "release_pairs: $pair has no $sub" >&2; rm -rf "$root"; exit 2
    fi
    mv "$root/$side/release/$sub" "$root/$side/tree"
  done
  "$mkfix" pe --file-version 11.0.1.9 --product-version 11.0.1.9 \
    --release "Release 11.0.1FP9|June 03, 2024" -o "$root/base/vstrings.dll"
  case $as in
    files) python3 "$helper" manifest "$root/base/tree" "$root/new/tree" tree "$root/manifest.json" ;;
    ckeditor) python3 "$helper" component ckeditor 'corvan\html\ckeditor\ckeditor.cab' \
                "$root/base/tree" "$root/new/tree" "$root/manifest.json" ;;
    dojo)
      for side in base new; do
        v=$old; [ $side = base ] || v=$new
        mkdir -p "$root/$side/template"
        printf '<html><body>dojo %s page</body></html>\n' "$v" > "$root/$side/template/page.html"
      done
      cp -a "$root/new/tree" "$root/new/component"
      cp -a "$root/new/template" "$root/new/component/template"
      python3 "$helper" component dojo "corvan\\js\\dojo-$new\\cvn-dojo.cab" \
        "$root/base/tree" "$root/new/component" "$root/manifest.json" ;;
    jvm) python3 "$helper" component jvm 'jvm_patch.diff' "$root/base/tree" "$root/new/tree" "$root/manifest.json" ;;
  esac
  if ! "$mkfix" "$root/manifest.json" -o "$root/package.bin" >"$root/mkfix.txt" 2>&1; then
    echo "mkfix refused the pair:"; sed 's/^/  /' "$root/mkfix.txt" | head -n 5
    all_exact=1; rm -rf "$root"; continue
  fi
  echo "package: $(stat -c %s "$root/package.bin") bytes"
  install "$root"
  program="$root/C/MIRAL/CORVAN"

  run "$root" nouser
  echo "upgrade: exit status $status, $secs s"
  [ "$status" = 0 ] || { sed 's/^/  | /' "$root/out.txt" | tail -n 3; all_exact=1; }
  compare "$root" new "$new" "$old" || all_exact=1
  run "$root" nouser revert Release 11.0.1FP9
  echo "revert:  exit status $status, $secs s"
  [ "$status" = 0 ] || { sed 's/^/  | /' "$root/out.txt" | tail -n 3; all_exact=1; }
  compare "$root" base "$old" "$new" || all_exact=1
  echo "log: $(wc -l <"$program/UPGRADE.LOG") lines, $(stat -c %s "$program/UPGRADE.LOG") bytes for both runs"
  [ -n "${UPVELOR_PAIR_KEEP:-}" ] || rm -rf "$root"
done
exit $all_exact
