#!/usr/bin/env bash
# The installer's speed against the disk, as whole runs of the real
# executable: packages built by mkfix from two trees of this machine's files
# (/usr/share, /usr/lib; a patch entry's new side is its base changed at a
# few places, a replace entry's another file), applied unattended
# (`PACKAGE nouser`) to a sample installation (program directory, two data
# directories, registry file, drive C: mapped) and reverted (`PACKAGE
# nouser revert Release 11.0.1FP9`), against `gcab -x` of a cabinet of the
# new files (`gcab -c -z`) and `cp -a`. Every ratio is taken side by side:
# each pair runs ours and the reference one after the other (the order
# alternating from pair to pair), and the table gives the median of the
# pairs' ratios beside the median times. The installation is reset from a
# pristine copy before every run and the file system synced; neither is
# timed. Prints the table in Markdown on standard output, progress on
# standard error.
#
#   bench/speed_table.sh BUILD_DIR [--pairs N] [--scenarios LIST] [--quick]
#       [--files N] [--megabytes M] [--small-files N] [--small-megabytes M]
#       [--patched PERCENT] [--big-mib N] [--places N] [--rss-mib N]
#       [--rss-payload dcl|zstd] [--helpers N] [--disk-dir DIR]
#       [--tmpfs-dir DIR] [--keep]
#
# BUILD_DIR: a Release (or RelWithDebInfo) build without sanitizers holding
# upvelor, mkfix and the carried tools; nothing is built here. LIST is a
# comma-separated choice of (default: all)
#   ext4      the FILES-file upgrade (PERCENT patch entries, default 50,
#             the others replace entries) in a directory of --disk-dir
#             (default /var/tmp, the root file system), against gcab -x;
#             its revert; the CPU times
#   tmpfs     the same in --tmpfs-dir (default /dev/shm)
#   small     SMALL-FILES small files on tmpfs (PERCENT patch entries),
#             against gcab -x and cp -a
#   big       one BIG-MIB MiB file patched at PLACES places, on the disk,
#             against cp -a of the file; bytes read and written (/proc/PID/io)
#   mkfix     mkfix's peak memory and time building that package
#   rss       peak memory of the run for one RSS-MIB MiB replace entry,
#             carried as --rss-payload says (default: as mkfix chooses,
#             which is zstd for most files; dcl shows the container)
#   syscalls  strace -f -c of the FILES-file upgrade and revert on the disk,
#             of cp -a and of gcab -x, per entry
#   inuse     the FILES-file upgrade and revert on tmpfs with and without
#             HELPERS other (sleeping) processes alive
# --patched 0 gives replace entries only, as bench/upgrade_bench.cpp has
# them. Defaults: 5 pairs, 2,000 files / 200 MB, 20,000 small files / 125 MB,
# 1,024 MiB at 300 places, 256 MiB, 300 helpers. --quick makes every size
# small (200 files, 1,000 small files, 32 MiB, 32 MiB, 30 helpers, 1 pair)
# to check the script in a minute or two; an option after it still counts.
# Work files go to speed-table-XXXXXX directories in both places, removed at
# the end unless --keep. At full size they take about 2 GiB of tmpfs and
# 7 GiB of disk, and mkfix takes about 5 GiB of memory for the 1 GiB pair;
# the whole table takes about an hour on two busy cores, the small files
# half of it.
#
# Needs gcab, strace and python3, and time for the peak memory (apt-get
# install gcab strace python3 time; without /usr/bin/time a peak counts the
# helper that started the run, about 16 MiB).
# Run as root, as the installer is (its directory checks want root's
# directories).
set -euo pipefail
umask 022
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/bench_lib.sh"
helper="$here/bench/speed_table.py"
usage() { sed -n '17,21p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

[ $# -ge 1 ] && [ -d "$1" ] || usage
build=$(cd "$1" && pwd)
shift
pairs= scenarios=ext4,tmpfs,small,big,mkfix,rss,syscalls,inuse quick=0 keep=0
patched=50 files= megabytes= small_files= small_megabytes= big_mib= places= rss_mib= rss_payload= helpers=
disk_dir=/var/tmp tmpfs_dir=/dev/shm
while [ $# -gt 0 ]; do
  case $1 in
    --pairs) pairs=$2; shift ;;
    --scenarios) scenarios=$2; shift ;;
    --quick) quick=1 ;;
    --files) files=$2; shift ;;
    --megabytes) megabytes=$2; shift ;;
    --small-files) small_files=$2; shift ;;
    --small-megabytes) small_megabytes=$2; shift ;;
    --patched) patched=$2; shift ;;
    --big-mib) big_mib=$2; shift ;;
    --places) places=$2; shift ;;
    --rss-mib) rss_mib=$2; shift ;;
    --rss-payload) rss_payload=$2; shift ;;
    --helpers) helpers=$2; shift ;;
    --disk-dir) disk_dir=$2; shift ;;
    --tmpfs-dir) tmpfs_dir=$2; shift ;;
    --keep) keep=1 ;;
    *) usage ;;
  esac
  shift
done
if [ $quick = 1 ]; then
  : "${pairs:=1}" "${files:=200}" "${megabytes:=20}" "${small_files:=1000}" "${small_megabytes:=6}"
  : "${big_mib:=32}" "${places:=30}" "${rss_mib:=32}" "${helpers:=30}"
fi
: "${pairs:=5}" "${files:=2000}" "${megabytes:=200}" "${small_files:=20000}" "${small_megabytes:=125}"
: "${big_mib:=1024}" "${places:=300}" "${rss_mib:=256}" "${helpers:=300}"
wants() { [[ ",$scenarios," == *",$1,"* ]]; }

for tool in gcab strace python3; do
  command -v "$tool" >/dev/null || { echo "speed_table: $tool is needed (apt-get install $tool)" >&2; exit 2; }
done
for binary in upvelor mkfix cabarc UpdateVersion; do
  [ -x "$build/$binary" ] || { echo "speed_table: no $binary in $build" >&2; exit 2; }
done
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
case $build_type in
  Release|RelWithDebInfo) ;;
  *) echo "speed_table: warning: $build is a '${build_type:-unknown}' build; time a Release build" >&2 ;;
esac
if grep -q 'fsanitize' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "speed_table: warning: $build uses sanitizers; its times are not the product's" >&2
fi

disk=$(mktemp -d "$disk_dir/speed-table-XXXXXX")
shm=$(mktemp -d "$tmpfs_dir/speed-table-XXXXXX")
results="$disk/results.jsonl"
cleanup() { [ $keep = 1 ] || rm -rf "$disk" "$shm"; }
trap cleanup EXIT
: > "$results"
say() { echo "speed_table: $*" >&2; }
fstype() { df --output=fstype "$1" | tail -n1; }

# make_set SET: SET/package.bin, SET/tree.cab of the new tree, and a
# pristine installation at the base release, from the trees a helper
# command wrote in SET/base and SET/new (the rest of the arguments).
make_set() {
  local set=$1 d
  shift
  mkdir -p "$set"
  python3 "$helper" "$1" "$set" "${@:2}" >&2
  "$build/mkfix" pe --file-version 11.0.1.9 --product-version 11.0.1.9 \
    --release "Release 11.0.1FP9|June 03, 2024" -o "$set/base/vstrings.dll"
  # Only the file sets are unpacked by gcab; a cabinet of the big files
  # would cost minutes for nothing.
  [ "$1" != trees ] || (cd "$set/new" && gcab -c -z "$set/tree.cab" "$(ls)")
  mkdir -p "$set/pristine/MIRAL" "$set/work" "$set/out"
  mkdir -m 700 "$set/lock"
  cp -a "$set/base" "$set/pristine/MIRAL/CORVAN"
  for d in DATA1 DATA2; do
    mkdir -p "$set/pristine/MIRAL/$d"
    printf '[Velor]\r\nDirectory=C:\\MIRAL\\%s\r\n' "$d" > "$set/pristine/MIRAL/$d/VELOR.INI"
  done
  cp "$here/scripts/sample-registry.reg" "$set/registry.reg"
}

# build_package SET SCENARIO: mkfix makes SET/package.bin, measured under
# SCENARIO; the number of patch entries it stored whole goes to SET/whole.
build_package() {
  local set=$1
  python3 "$helper" measure "$results" "$2" 1 mkfix "$set/mkfix.txt" -- \
    "$build/mkfix" "$set/manifest.json" -o "$set/package.bin" ||
    { sed 's/^/  | /' "$set/mkfix.txt" | tail -n 5 >&2; exit 1; }
  grep -c 'stored whole' "$set/mkfix.txt" > "$set/whole" || true
  say "$(basename "$set"): package $(stat -c %s "$set/package.bin") bytes"
}

# tree_set SET FILES MEGABYTES: the FILES-file set, PERCENT patch entries.
tree_set() {
  make_set "$1" trees "$2" $(($3 * 1000000)) $(($2 * patched / 100))
  build_package "$1" build
}

# reset SET: the installation as it was, synced, and nothing in SET/out.
reset() {
  local set=$1
  rm -rf "$set/C" "$set/tmp" "$set/out"
  cp -a "$set/pristine" "$set/C"
  mkdir -m 700 "$set/tmp"
  mkdir "$set/out"
  sync -f "$set"
}

# run SET SCENARIO PAIR WHAT WORDS...: the package on the installation,
# measured; a run that fails stops the benchmark with its output.
run() {
  local set=$1 scenario=$2 pair=$3 what=$4
  shift 4
  (cd "$set/work" && env -u UPVELOR_ANSWERS -u LOCKUNCHECK TEMP="$set/tmp" UPVELOR_DRIVE_C="$set/C" \
     UPVELOR_REGISTRY="$set/registry.reg" UPVELOR_LOCK_DIR="$set/lock" \
     python3 "$helper" measure "$results" "$scenario" "$pair" "$what" "$set/run.txt" -- "$set/package.bin" "$@") ||
    { say "$scenario: $what failed:"; tail -n 5 "$set/run.txt" >&2; tail -n 5 "$set/tmp/UPGRADE.LOG" >&2 || true; exit 1; }
}

# reference SET SCENARIO PAIR WHAT COMMAND...: COMMAND into an empty SET/out,
# measured.
reference() {
  local set=$1 scenario=$2 pair=$3 what=$4
  shift 4
  rm -rf "$set/out" && mkdir "$set/out" && sync -f "$set"
  python3 "$helper" measure "$results" "$scenario" "$pair" "$what" "$set/ref.txt" -- "$@" ||
    { say "$scenario: $what failed:"; tail -n 5 "$set/ref.txt" >&2; exit 1; }
}

# installed SET SIDE: the program directory's files are SIDE's tree.
installed() {
  local set=$1 side=$2 top
  top=$(cd "$set/$side" && ls -d */ | head -n1)
  python3 "$here/bench/tree_pair.py" compare "$set/$side/$top" "$set/C/MIRAL/CORVAN/$top" >"$set/compare.txt" ||
    { say "$(basename "$set"): the installation is not the $side tree:"; cat "$set/compare.txt" >&2; exit 1; }
}

revert_words=(nouser revert Release 11.0.1FP9)

# ours SET SCENARIO PAIR [SUFFIX]: upgrade and revert from a fresh
# installation; the first pair checks what each left.
ours() {
  local set=$1 scenario=$2 pair=$3 suffix=${4:-}
  reset "$set"
  run "$set" "$scenario" "$pair" "upgrade$suffix" nouser
  [ "$pair" != 1 ] || installed "$set" new
  sync -f "$set"
  run "$set" "$scenario" "$pair" "revert$suffix" "${revert_words[@]}"
  [ "$pair" != 1 ] || installed "$set" base
}

# tree_pairs SET SCENARIO WITH_CP: ours against gcab -x (and cp -a of the
# new tree), in alternating order.
tree_pairs() {
  local set=$1 scenario=$2 with_cp=$3 p
  gives_back speed_table "gcab -x" "rm -rf '$set/out' && mkdir '$set/out'" \
    "gcab -x -C '$set/out' '$set/tree.cab'" "$set/new" "$set/out"
  for p in $(seq "$pairs"); do
    say "$scenario: pair $p of $pairs"
    [ $((p % 2)) = 0 ] || ours "$set" "$scenario" "$p"
    reference "$set" "$scenario" "$p" gcab gcab -x -C "$set/out" "$set/tree.cab"
    [ "$with_cp" = 0 ] || reference "$set" "$scenario" "$p" cp cp -a "$set/new/t" "$set/out/"
    [ $((p % 2)) = 1 ] || ours "$set" "$scenario" "$p"
  done
}

info() { python3 "$helper" info "$results" "$@"; }
entries_info() {  # SCENARIO SET FILES MEGABYTES WHERE
  local whole
  whole=$(cat "$2/whole")
  info "$1" files="$3" bytes="$(find "$2/new" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')" \
    patch=$(($3 * patched / 100 - whole)) replace=$(($3 - $3 * patched / 100 + whole)) where="$5"
}

say "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $pairs pairs; $build ($build_type)"
say "disk: $disk ($(fstype "$disk")), tmpfs: $shm ($(fstype "$shm"))"

if wants ext4 || wants syscalls || wants tmpfs || wants inuse; then
  tree_set "$disk/files" "$files" "$megabytes"
fi
if wants ext4; then
  entries_info ext4 "$disk/files" "$files" "$megabytes" "$(fstype "$disk") ($disk_dir)"
  tree_pairs "$disk/files" ext4 0
fi
if wants tmpfs || wants inuse; then
  cp -a "$disk/files" "$shm/files"
fi
if wants tmpfs; then
  entries_info tmpfs "$shm/files" "$files" "$megabytes" "$(fstype "$shm") ($tmpfs_dir)"
  tree_pairs "$shm/files" tmpfs 0
fi
if wants small; then
  tree_set "$shm/small" "$small_files" "$small_megabytes"
  entries_info small "$shm/small" "$small_files" "$small_megabytes" "$(fstype "$shm") ($tmpfs_dir)"
  gives_back speed_table "cp -a" "rm -rf '$shm/small/out' && mkdir '$shm/small/out'" \
    "cp -a '$shm/small/new/t' '$shm/small/out/'" "$shm/small/new" "$shm/small/out"
  tree_pairs "$shm/small" small 1
fi
# The big set's package is only built (and its mkfix measured) once.
if wants big || wants mkfix; then
  make_set "$disk/big" bigfile "$big_mib" "$places"
  build_package "$disk/big" "$(wants mkfix && echo mkfix || echo build)"
  info mkfix mib="$big_mib" places="$places"
fi
if wants big; then
  set_=$disk/big
  info big mib="$big_mib" places="$places" fs="$(fstype "$disk")" where="$disk_dir"
  for p in $(seq "$pairs"); do
    say "big: pair $p of $pairs"
    [ $((p % 2)) = 0 ] || ours "$set_" big "$p"
    reference "$set_" big "$p" cp cp -a "$set_/new/big/huge.bin" "$set_/out/"
    [ $((p % 2)) = 1 ] || ours "$set_" big "$p"
  done
fi
[ $keep = 1 ] || rm -rf "$disk/big"
if wants rss; then
  make_set "$disk/rss" onefile "$rss_mib" $rss_payload
  build_package "$disk/rss" build
  info rss mib="$rss_mib" payload="$rss_payload"
  say "rss: one run of each"
  ours "$disk/rss" rss 1
  [ $keep = 1 ] || rm -rf "$disk/rss"
fi
if wants syscalls; then
  set_=$disk/files
  info syscalls files="$files" where="$(fstype "$disk") ($disk_dir)"
  say "syscalls: upgrade, revert, cp -a and gcab -x under strace -f -c"
  reset "$set_"
  for what in upgrade revert; do
    words=(nouser)
    [ $what = upgrade ] || words=("${revert_words[@]}")
    (cd "$set_/work" && env -u UPVELOR_ANSWERS -u LOCKUNCHECK TEMP="$set_/tmp" UPVELOR_DRIVE_C="$set_/C" \
       UPVELOR_REGISTRY="$set_/registry.reg" UPVELOR_LOCK_DIR="$set_/lock" \
       strace -f -c -o "$set_/strace-$what.txt" "$set_/package.bin" "${words[@]}" >"$set_/run.txt" 2>&1) ||
      { say "syscalls: $what failed"; tail -n 5 "$set_/run.txt" >&2; exit 1; }
    python3 "$helper" calls "$results" syscalls $what "$files" "$set_/strace-$what.txt"
  done
  installed "$set_" base
  rm -rf "$set_/out" && mkdir "$set_/out"
  strace -f -c -o "$set_/strace-cp.txt" cp -a "$set_/new/t" "$set_/out/"
  python3 "$helper" calls "$results" syscalls cp "$files" "$set_/strace-cp.txt"
  rm -rf "$set_/out" && mkdir "$set_/out"
  strace -f -c -o "$set_/strace-gcab.txt" gcab -x -C "$set_/out" "$set_/tree.cab" >/dev/null
  python3 "$helper" calls "$results" syscalls gcab "$files" "$set_/strace-gcab.txt"
fi
if wants inuse; then
  set_=$shm/files
  info inuse helpers="$helpers" files="$files" where="$(fstype "$shm") ($tmpfs_dir)"
  for p in $(seq "$pairs"); do
    say "inuse: pair $p of $pairs"
    [ $((p % 2)) = 0 ] || ours "$set_" inuse "$p"
    sleepers=()
    for _ in $(seq "$helpers"); do sleep 3600 & sleepers+=($!); done
    ours "$set_" inuse "$p" -busy
    kill "${sleepers[@]}" && wait "${sleepers[@]}" 2>/dev/null || true
    [ $((p % 2)) = 1 ] || ours "$set_" inuse "$p"
  done
fi

say "done in $SECONDS s"
echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)), $build_type build; $pairs pairs, medians."
# A mount option such as discard changes what a delete costs on the disk.
echo "Disk: $(fstype "$disk_dir") mounted $(findmnt -n -o OPTIONS --target "$disk_dir"); $(grep -c '^[0-9]' <(ls /proc)) processes at the end."
echo
python3 "$helper" table "$results"
