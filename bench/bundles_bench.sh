#!/usr/bin/env bash
# Fresh installs of a launcher run's two bundles over a path with a round trip: the runtime (the
# JDK that javac belongs to, links followed) and the client (small random files, as in
# latency_bench.sh, up to VELDAN_BENCH_FILES files in all, default 790), each published with
# veldan-publish --relative-urls without fast-load and served by veldan-devserver on 127.0.0.1
# through bench_delay_proxy (half the round trip each way per chunk). Rows, each a fresh install
# into a new base directory, round-robin over the rows of a round trip:
#   veldan, one after the other  bench_bundles_run with VELDAN_BENCH_AHEAD=0: the client's
#                                manifest asked for once the runtime's last file is placed
#   veldan, next ahead           bench_bundles_run as the launcher runs it: the client's manifest
#                                and first files fetched while the runtime is placed
#   curl --parallel-max 16       every file of both manifests, one config, --parallel
# Each figure is the median of VELDAN_BENCH_RUNS runs' wall times (whole process, manifests
# included; min-max beside it); the ratios are to the rows of the same run and round trip.
#
#   bench/bundles_bench.sh [build directory]   (default: build-bench beside this checkout,
#                                               configured Release with -DVELDAN_BUILD_BENCH=ON)
# Environment: VELDAN_BENCH_DIR (default $TMPDIR/veldan-bundles-bench), VELDAN_BENCH_RUNS
#   (default 5), VELDAN_BENCH_RTTS (default "20 50"), VELDAN_BENCH_FILES (default 790),
#   VELDAN_BENCH_KEEP=1 (keep the workload and publication for the next run).
# Linux only: needs GNU time (/usr/bin/time -v), curl and jq.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/bench/common.sh"
build=$(realpath -m "${1:-$repo/build-bench}")
work=${VELDAN_BENCH_DIR:-${TMPDIR:-/tmp}/veldan-bundles-bench}
runs=${VELDAN_BENCH_RUNS:-5}
rtts=${VELDAN_BENCH_RTTS:-20 50}
nfiles=${VELDAN_BENCH_FILES:-790}

need_tools curl jq

if [ ! -f "$build/build.ninja" ]; then
  [ "$build" = "$repo/build-bench" ] || die "$build is not a configured build directory"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDAN_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$build" -j 8 veldan-publish veldan-devserver bench_bundles_run bench_delay_proxy >/dev/null ||
  die "build failed in $build (configure it with -DVELDAN_BUILD_BENCH=ON)"

# ---- the workload -----------------------------------------------------------------------------

mkdir -p "$work"
tree=$work/tree
stamp="JDK and synthetic files up to $nfiles files v1"
if [ "$(cat "$work/tree.stamp" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$tree" "$work/tree.stamp" "$work/pub"
  client_tree "$tree" "$nfiles"
  echo "$stamp" >"$work/tree.stamp"
fi
[ -d "$tree/jdk" ] || die "no JDK found (javac) for the runtime bundle"
[ -d "$tree/client" ] || die "VELDAN_BENCH_FILES=$nfiles leaves no file for the client beyond the runtime's"
rt_count=$(find "$tree/jdk" -type f | wc -l)
cl_count=$(find "$tree/client" -type f | wc -l)
count=$((rt_count + cl_count))
echo "workload: runtime $rt_count files, $(($(du -sb "$tree/jdk" | cut -f1) / 1048576)) MiB;" \
  "client $cl_count files, $(($(du -sb "$tree/client" | cut -f1) / 1048576)) MiB" >&2

pub=$work/pub
if [ ! -f "$pub/manifests/cl/index.json" ]; then
  rm -rf "$pub"
  "$build/veldan-publish" -q --source "$tree/jdk" --out "$pub" --bundle rt --relative-urls --version 1 >/dev/null
  "$build/veldan-publish" -q --source "$tree/client" --out "$pub" --bundle cl --relative-urls --version 1 >/dev/null
fi

scratch=("$work/inst")
trap on_exit EXIT

start_devserver "$build/veldan-devserver" "$pub" "$work"
server=$base
unset base
declare -A base
for rtt in $rtts; do
  start_proxy "$build/bench/bench_delay_proxy" "${server##*:}" "$rtt" "$work/proxy$rtt"
  base[$rtt]=http://127.0.0.1:$proxy_port
  : >"$work/files$rtt.curl"
  for b in rt cl; do
    jq -r --arg b "${base[$rtt]}" --arg d "$b" \
      '.Files[] | "url = \"\($b)/\(.Url | sub("^(\\.\\./)+"; ""))\"\noutput = \"\($d)/\(.Path | gsub("\\\\"; "\\\\") | gsub("\""; "\\\""))\""' \
      "$pub/manifests/$b/index.json" >>"$work/files$rtt.curl"
  done
done

# ---- measure ----------------------------------------------------------------------------------

inst=$work/inst
declare -A times
once() {
  local rtt=$1 label=$2 t0 t1 n
  shift 2
  rm -rf "$inst"
  mkdir -p "$inst"
  sync
  t0=$(date +%s%N)
  (cd "$inst" && /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>"$work/err.txt") ||
    die "$label (rtt $rtt) failed: $(cat "$work/out.txt" "$work/err.txt" "$work/time.txt")"
  t1=$(date +%s%N)
  n=$(find "$inst/base/rt" "$inst/base/cl" -type f | wc -l)
  [ "$n" = "$count" ] || die "$label (rtt $rtt) left $n files, the manifests list $count"
  times[$rtt/$label]+=" $(((t1 - t0) / 1000000))"
  rm -rf "$inst"
}

rows() {
  local rtt=$1 b=${base[$1]}
  printf '%s\0%s\0' "veldan, one after the other" \
    "VELDAN_BENCH_AHEAD=0 $build/bench/bench_bundles_run $b/bundles rt cl $inst/base"
  printf '%s\0%s\0' "veldan, next ahead" "$build/bench/bench_bundles_run $b/bundles rt cl $inst/base"
  printf '%s\0%s\0' "curl --parallel-max 16" \
    "curl -sSf --parallel --parallel-max 16 --create-dirs --output-dir $inst/base -K $work/files$rtt.curl"
}

echo "measuring ($runs runs of each, round-robin; load $(cut -d' ' -f1-3 /proc/loadavg)):" >&2
for rtt in $rtts; do
  for ((r = 1; r <= runs; r++)); do
    while IFS= read -r -d '' label && IFS= read -r -d '' cmd; do
      once "$rtt" "$label" bash -c "$cmd"
    done < <(rows "$rtt")
    echo "  rtt $rtt ms, run $r done" >&2
  done
done

# ---- report -----------------------------------------------------------------------------------

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f×", a / b; else printf "-" }'; }
echo
echo "Fresh install of two bundles (runtime $rt_count files, client $cl_count files) from veldan-devserver"
echo "on 127.0.0.1 through bench_delay_proxy; median of $runs runs (round-robin), min-max beside it"
echo
echo "| RTT | what | wall time | min-max | ÷ one after the other | ÷ curl ×16 |"
echo "|---:|---|---:|---:|---:|---:|"
declare -A wall
for rtt in $rtts; do
  labels=()
  while IFS= read -r -d '' label && IFS= read -r -d '' _; do
    labels+=("$label")
    wall[$label]=$(printf '%s\n' ${times[$rtt/$label]} | median)
  done < <(rows "$rtt")
  for l in "${labels[@]}"; do
    printf '| %s ms | %s | %d ms | %s | %s | %s |\n' "$rtt" "$l" "${wall[$l]}" \
      "$(printf '%s\n' ${times[$rtt/$l]} | minmax)" "$(ratio "${wall[$l]}" "${wall[veldan, one after the other]}")" \
      "$(ratio "${wall[$l]}" "${wall[curl --parallel-max 16]}")"
  done
done
