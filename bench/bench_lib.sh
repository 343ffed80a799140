# Shared by the whole-run benchmark scripts (sourced, not run).

# make_sample_tree WORK DIR FILES TOTAL [SUBDIR...]: FILES files of TOTAL
# bytes in WORK/DIR, named fileNNNN.dat, spread round-robin over the
# subdirectories when given. Sizes run from half to one and a half times
# the mean; contents are cut from two pools in WORK: random bytes
# (incompressible) and numbered text lines (compressible about 4:1), and
# for every third file half of each.
make_sample_tree() {
  local work=$1 dir=$2 files=$3 total=$4
  shift 4
  local subdirs=("$@")
  local pool_size=$((8 * 1024 * 1024))
  [ -f "$work/random.pool" ] || head -c "$pool_size" /dev/urandom > "$work/random.pool"
  if [ ! -f "$work/text.pool" ]; then
    seq -f "record %g of the sample tree, state=ready, owner=corvan" 1 200000 > "$work/text.pool"
    truncate -s "$pool_size" "$work/text.pool"
  fi
  mkdir -p "$work/$dir"
  local d
  for d in "${subdirs[@]}"; do mkdir -p "$work/$dir/$d"; done
  local mean=$((total / files)) made=0 i size name offset
  for i in $(seq 0 $((files - 1))); do
    if [ "$i" -eq $((files - 1)) ]; then
      size=$((total - made))
    else
      size=$((mean / 2 + (i * 7919) % (mean + 1)))
    fi
    made=$((made + size))
    name=$(printf 'file%04d.dat' "$i")
    [ ${#subdirs[@]} -eq 0 ] || name="${subdirs[$((i % ${#subdirs[@]}))]}/$name"
    offset=$(((i * 104729) % (pool_size - size)))
    case $((i % 3)) in
      0) _bench_slice "$work/random.pool" "$offset" "$size" ;;
      1) _bench_slice "$work/text.pool" "$offset" "$size" ;;
      2) { _bench_slice "$work/random.pool" "$offset" $((size / 2))
           _bench_slice "$work/text.pool" "$offset" $((size - size / 2)); } ;;
    esac > "$work/$dir/$name"
  done
}

_bench_slice() {  # POOL OFFSET COUNT
  dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none
}

# gives_back SCRIPT NAME FRESH COMMAND TREE OUT: one run of COMMAND after
# FRESH, which must leave OUT equal to TREE; otherwise the script stops.
gives_back() {
  local script=$1 name=$2 fresh=$3 command=$4 tree=$5 out=$6
  eval "$fresh" && eval "$command" >/dev/null
  diff -r "$tree" "$out" >/dev/null || { echo "$script: $name did not give the tree back" >&2; exit 1; }
}

# time_two WORK RUNS FRESH NAME1 CMD1 NAME2 CMD2: the mean wall times of
# both commands ("T1 T2", seconds), each run after FRESH. With hyperfine
# (1 warm-up, its table printed), else a loop of its own.
time_two() {
  local work=$1 runs=$2 fresh=$3 n1=$4 c1=$5 n2=$6 c2=$7
  if command -v hyperfine >/dev/null; then
    hyperfine --style basic --warmup 1 --runs "$runs" --prepare "$fresh" --export-csv "$work/times.csv" \
      -n "$n1" "$c1" -n "$n2" "$c2" >&2
    echo "$(awk -F, -v n="$n1" '$1 == n {print $2}' "$work/times.csv")" \
         "$(awk -F, -v n="$n2" '$1 == n {print $2}' "$work/times.csv")"
  else
    echo "$(_bench_mean "$runs" "$fresh" "$c1")" "$(_bench_mean "$runs" "$fresh" "$c2")"
  fi
}

_bench_mean() {  # RUNS FRESH COMMAND
  local sum=0 start end
  for _ in $(seq "$1"); do
    eval "$2"
    start=$(date +%s.%N)
    eval "$3" >/dev/null
    end=$(date +%s.%N)
    sum=$(echo "$sum + $end - $start" | bc -l)
  done
  echo "$sum / $1" | bc -l
}

# fetch KIND NAME VERSION DEST: the release unpacked into DEST (created),
# downloaded once into $cache (the caller sets it): Debian packages with
# apt-get download, npm packages with npm pack. Returns 77 when it cannot
# be fetched (no network).
fetch() {
  local kind=$1 name=$2 version=$3 dest=$4 file
  mkdir -p "$cache/$kind" "$dest"
  case $kind in
    deb)
      file=$(ls "$cache/deb/${name}_${version//:/%3a}_"*.deb 2>/dev/null | head -n1 || true)
      if [ -z "$file" ]; then
        (cd "$cache/deb" && apt-get download "$name=$version" >/dev/null 2>&1) || return 77
        file=$(ls "$cache/deb/${name}_${version//:/%3a}_"*.deb | head -n1)
      fi
      dpkg-deb -x "$file" "$dest" ;;
    npm)
      file="$cache/npm/$(echo "${name#@}" | tr / -)-$version.tgz"
      if [ ! -f "$file" ]; then
        (cd "$cache/npm" && npm pack "$name@$version" --silent >/dev/null 2>&1) || return 77
      fi
      tar -xzf "$file" --no-same-owner --strip-components=1 -C "$dest" ;;
    *) echo "fetch: unknown kind $kind" >&2; return 2 ;;
  esac
}
