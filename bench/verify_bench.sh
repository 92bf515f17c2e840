#!/usr/bin/env bash
# Re-verifying an intact install of about 1 GiB in many files, end to end: the bundle is
# published with veldan-publish and its manifest served by veldan-devserver on 127.0.0.1; one
# bench_verify_run process fetches it and verifies the install, one file at a time
# (VELDAN_SEQUENTIAL_VERIFY=1) and hashing ahead. The peers hash the same files:
#   openssl dgst -sha256, one process                     the single-core limit
#   xargs -P 4 / -P <cores> openssl dgst -sha256          the parallel peer
#   cat > /dev/null, one process                          reading the tree once: the floor
#   xargs -P 4 cat > /dev/null                            the same with as many readers as we hash on
# The page cache is warmed first; each figure is the median of the runs' wall times, with the
# largest resident set of the run (of the largest single process, for the xargs peers).
#
# The tree: the JDK that javac belongs to, copied in (links followed), plus synthetic files of
# sizes spread on a log scale from 256 B to 512 KiB and a few of 64 MiB, up to the target size
# (bench/common.sh).
#
#   bench/verify_bench.sh [build directory]      (default: build-bench beside this checkout)
# Environment: VELDAN_BENCH_DIR (work directory, default $TMPDIR/veldan-verify-bench),
#   VELDAN_BENCH_MIB (tree size, default 1024), VELDAN_BENCH_RUNS (default 3),
#   VELDAN_BENCH_BATCHES (files per openssl process that the parallel peer is tried with; the
#   fastest counts; default "32 128 512"),
#   VELDAN_BENCH_KEEP=1 (keep the tree for the next run instead of removing it).
# Linux only: needs GNU time (/usr/bin/time -v).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/bench/common.sh"
build=$(realpath -m "${1:-$repo/build-bench}")
work=${VELDAN_BENCH_DIR:-${TMPDIR:-/tmp}/veldan-verify-bench}
target_mib=${VELDAN_BENCH_MIB:-1024}
runs=${VELDAN_BENCH_RUNS:-3}
batches=${VELDAN_BENCH_BATCHES:-32 128 512}
cores=$(nproc)
bundle=bench/tree

[ -x /usr/bin/time ] || die "needs GNU time at /usr/bin/time (Debian package time)"
command -v openssl >/dev/null || die "needs openssl"

# ---- build ------------------------------------------------------------------------------------

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDAN_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$build" veldan-publish veldan-devserver bench_verify_run >/dev/null ||
  die "build failed (configure $build with -DVELDAN_BUILD_BENCH=ON)"
run_bin=$build/bench/bench_verify_run

# ---- the tree ---------------------------------------------------------------------------------

tree=$work/tree
pub=$work/pub
stamp="$target_mib MiB, synthetic files v1"
mkdir -p "$work"
if [ "$(cat "$work/tree.stamp" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$tree" "$work/tree.stamp"
  make_tree "$tree" "$target_mib"
  echo "$stamp" >"$work/tree.stamp"
  # Files changed shortly before their hash are hashed again at their turn rather than taken
  # from the hash ahead: let that window pass.
  sleep 3
fi
(cd "$tree" && find . -type f -print0 | LC_ALL=C sort -z) >"$work/files"
nfiles=$(tr -cd '\0' <"$work/files" | wc -c)
bytes=$(du -sb "$tree" | cut -f1)
echo "tree: $nfiles files, $((bytes / 1048576)) MiB in $tree"

# ---- publish and serve ------------------------------------------------------------------------

scratch=("$pub")
trap on_exit EXIT

rm -rf "$pub"
mkdir -p "$pub"
start_devserver "$build/veldan-devserver" "$pub" "$work"
"$build/veldan-publish" -q --source "$tree" --out "$pub" --bundle "$bundle" --base-url "$base" --version 1 >/dev/null
# An intact install fetches nothing but the manifest.
rm -rf "$pub/content"

# ---- measure ----------------------------------------------------------------------------------

# Warm the page cache: every run below reads the tree from memory.
(cd "$tree" && xargs -0 cat <"$work/files" >/dev/null)


# measure <label> <command...>: runs it $runs times in the tree; records the median wall time
# (ms), the median of the peak resident sets (MiB) and, for bench_verify_run, the median time
# of the verify pass itself (without the start and the manifest's fetch).
labels=()
declare -A wall rss pass
measure() {
  local label=$1 times=() peaks=() passes=() t0 t1 r p
  shift
  for ((r = 0; r < runs; r++)); do
    t0=$(date +%s%N)
    (cd "$tree" && /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt") ||
      die "$label failed: $(cat "$work/out.txt" "$work/time.txt")"
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000000 )))
    peaks+=("$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$work/time.txt")")
    p=$(sed -n 's/.* bytes in \([0-9.]*\) ms.*/\1/p' "$work/out.txt")
    [ -z "$p" ] || passes+=("$p")
  done
  labels+=("$label")
  wall[$label]=$(printf '%s\n' "${times[@]}" | median)
  rss[$label]=$(printf '%s\n' "${peaks[@]}" | median)
  pass[$label]=
  if ((${#passes[@]})); then pass[$label]="$(printf '%s\n' "${passes[@]}" | median) ms"; fi
  echo "  $label: ${times[*]} ms${passes:+ (verify pass ${passes[*]} ms)}; peak ${peaks[*]} MiB" >&2
}

# best <label> <command with BATCH...>: measures the command with each batch size and keeps the
# fastest under label: a process's start costs the peer as much as hashing a few MiB.
best() {
  local label=$1 b top= cmd
  shift
  for b in $batches; do
    cmd=${*//BATCH/$b}
    measure "$label -n $b" bash -c "$cmd"
    if [ -z "$top" ] || ((wall[$label -n $b] < wall[$label -n $top])); then top=$b; fi
  done
  for b in $batches; do
    [ "$b" = "$top" ] || unset_label "$label -n $b"
  done
}
unset_label() {
  local l keep=()
  for l in "${labels[@]}"; do [ "$l" = "$1" ] || keep+=("$l"); done
  labels=("${keep[@]}")
}

# The path lists go through xargs in the tree, so every tool sees the same relative names.
xargs_all() { xargs -0 -s 1048576 "$@" <"$work/files"; }
export -f xargs_all
export work

echo "measuring ($runs runs each, median; $cores cores here):" >&2
measure "veldan, sequential" env VELDAN_SEQUENTIAL_VERIFY=1 "$run_bin" "$base/bundles" "$bundle" "$tree"
measure "veldan, parallel" env -u VELDAN_SEQUENTIAL_VERIFY "$run_bin" "$base/bundles" "$bundle" "$tree"
measure "openssl dgst, one process" bash -c 'xargs_all openssl dgst -sha256'
best "xargs -P 4 openssl dgst" "xargs_all -P 4 -n BATCH openssl dgst -sha256"
best "xargs -P $cores openssl dgst" "xargs_all -P $cores -n BATCH openssl dgst -sha256"
measure "cat > /dev/null (floor)" bash -c 'xargs_all cat'
best "xargs -P 4 cat > /dev/null" "xargs_all -P 4 -n BATCH cat"

# ---- report -----------------------------------------------------------------------------------

mib=$((bytes / 1048576))
{
  echo
  echo "Re-verify of an intact install: $nfiles files, $mib MiB, page cache warm; median of $runs runs"
  echo "($cores cores; veldan hashes ahead on at most 4 threads; each xargs peer at its fastest of -n ${batches// //})"
  echo
  echo "| what | wall time | verify pass | throughput | peak RSS |"
  echo "|---|---:|---:|---:|---:|"
  for l in "${labels[@]}"; do
    w=${wall[$l]}
    ((w > 0)) || w=1
    printf '| %s | %d ms | %s | %d MiB/s | %s MiB |\n' "$l" "$w" "${pass[$l]:-}" $((mib * 1000 / w)) "${rss[$l]}"
  done
}
