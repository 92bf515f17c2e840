#!/usr/bin/env bash
# Fresh installs over a path with a round trip, beside the peers in the same run. The workload is
# the JDK that javac belongs to (links followed) plus small synthetic files (sizes spread on a
# log scale from 256 B to 256 KiB, random so that they do not deflate, like the jars and assets
# of a client) up to VELDAN_BENCH_FILES files in all (default 790). It is published with
# veldan-publish --relative-urls twice (with --fast-load and without) and served by
# veldan-devserver on 127.0.0.1; for each round trip of VELDAN_BENCH_RTTS (ms, default
# "0 20 50") everything is fetched through bench_delay_proxy, which delays every chunk by half
# the round trip each way, so that a request pays one round trip and a new connection one more
# (0: straight from the server, no proxy). The manifest is fetched through the proxy too, and
# its relative addresses resolve to it. Rows, each a fresh install into a new directory:
#   veldan, per-file            bench_install_run of the bundle without fast-load (the
#                               updater's defaults: many transfers at once)
#   veldan, per-file, one by one the same with VELDAN_SEQUENTIAL_FETCH=1 (one transfer, no
#                               look-ahead), for reference
#   curl, one process           every file of the manifest in turn, one connection (a config
#                               file of url/output pairs, --create-dirs)
#   curl --parallel-max 16      the same config with --parallel --parallel-max 16
#   veldan, fast-load           bench_install_run of the bundle with fast-load
#   curl + unzip                the fast-load archive to disk, unzip -q into a fresh directory,
#                               the archive removed (as veldan removes its own)
#
# The runs go round-robin over the rows of a round trip, so that a load that comes and goes on
# the machine falls on all of them alike; each run starts after a sync. Each figure is the median
# of VELDAN_BENCH_RUNS runs' wall times (the whole process, start and manifest included; min-max
# beside it) with the largest resident set (of the largest single process, for the peers), and
# the connections the run opened through the proxy with the most open at once (from the proxy's
# log). The ratios are to the peers of the same run and round trip.
#
#   bench/latency_bench.sh [build directory]   (default: build-bench beside this checkout,
#                                               configured Release with -DVELDAN_BUILD_BENCH=ON)
# Environment: VELDAN_BENCH_DIR (work directory, default $TMPDIR/veldan-latency-bench),
#   VELDAN_BENCH_RUNS (default 3), VELDAN_BENCH_RTTS (default "0 20 50"), VELDAN_BENCH_FILES
#   (default 790), VELDAN_BENCH_KEEP=1 (keep the workload and publication for the next run).
# Linux only: needs GNU time (/usr/bin/time -v), curl, unzip and jq.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/bench/common.sh"
build=$(realpath -m "${1:-$repo/build-bench}")
work=${VELDAN_BENCH_DIR:-${TMPDIR:-/tmp}/veldan-latency-bench}
runs=${VELDAN_BENCH_RUNS:-3}
rtts=${VELDAN_BENCH_RTTS:-0 20 50}
nfiles=${VELDAN_BENCH_FILES:-790}

need_tools curl unzip jq

# ---- build ------------------------------------------------------------------------------------

if [ ! -f "$build/build.ninja" ]; then
  [ "$build" = "$repo/build-bench" ] || die "$build is not a configured build directory"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDAN_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$build" -j 8 veldan-publish veldan-devserver bench_install_run bench_delay_proxy >/dev/null ||
  die "build failed in $build (configure it with -DVELDAN_BUILD_BENCH=ON)"
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" ||
  echo "latency_bench: warning: $build is not a Release build" >&2

# ---- the workload -----------------------------------------------------------------------------

mkdir -p "$work"
tree=$work/tree
stamp="JDK and synthetic files up to $nfiles files v1"
if [ "$(cat "$work/tree.stamp" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$tree" "$work/tree.stamp" "$work/pub"
  client_tree "$tree" "$nfiles"
  echo "$stamp" >"$work/tree.stamp"
fi
count=$(find "$tree" -type f | wc -l)
mib=$(( $(du -sb "$tree" | cut -f1) / 1048576 ))
echo "workload: $count files, $mib MiB ($(find "$tree/jdk" -type f 2>/dev/null | wc -l) of the JDK)" >&2

# ---- publish and serve ------------------------------------------------------------------------

pub=$work/pub
if [ ! -f "$pub/manifests/bench/lat-fl/index.json" ]; then
  rm -rf "$pub"
  "$build/veldan-publish" -q --source "$tree" --out "$pub" --bundle bench/lat --relative-urls --version 1 >/dev/null
  "$build/veldan-publish" -q --source "$tree" --out "$pub" --bundle bench/lat-fl --relative-urls --version 1 \
    --fast-load >/dev/null
fi
jq -e '.FastLoad == null' "$pub/manifests/bench/lat/index.json" >/dev/null || die "bench/lat has a fast-load archive"
jq -e '.FastLoad.Url' "$pub/manifests/bench/lat-fl/index.json" >/dev/null || die "bench/lat-fl has no fast-load archive"
[ "$(jq -r '.Files | length' "$pub/manifests/bench/lat/index.json")" = "$count" ] || die "the manifest does not list $count files"
archive_mib=$(( $(jq -r '.FastLoad.Size' "$pub/manifests/bench/lat-fl/index.json") / 1048576 ))

scratch=("$work/inst")
trap on_exit EXIT

start_devserver "$build/veldan-devserver" "$pub" "$work"
server=$base

declare -A base
for rtt in $rtts; do
  if [ "$rtt" = 0 ]; then
    base[$rtt]=$server
    continue
  fi
  start_proxy "$build/bench/bench_delay_proxy" "${server##*:}" "$rtt" "$work/proxy$rtt"
  base[$rtt]=http://127.0.0.1:$proxy_port
done

# The peers' lists: every address as the manifest's relative one resolves against its own
# address (<base>/bundles/<name>/).
for rtt in $rtts; do
  jq -r --arg b "${base[$rtt]}" \
    '.Files[] | "url = \"\($b)/\(.Url | sub("^(\\.\\./)+"; ""))\"\noutput = \"\(.Path | gsub("\\\\"; "\\\\") | gsub("\""; "\\\""))\""' \
    "$pub/manifests/bench/lat/index.json" >"$work/files$rtt.curl"
  jq -r --arg b "${base[$rtt]}" '"\($b)/\(.FastLoad.Url | sub("^(\\.\\./)+"; ""))"' \
    "$pub/manifests/bench/lat-fl/index.json" >"$work/fastload$rtt.url"
done

# ---- measure ----------------------------------------------------------------------------------


inst=$work/inst
declare -A times peaks conns
# once <rtt> <label> <command...>: one fresh install into $inst/dest (which the command names),
# then a check that every file of the manifest is there; records the wall time (ms), the peak
# resident set (MiB) and, through a proxy, the connections opened and the most open at once.
once() {
  local rtt=$1 label=$2 t0 t1 n log from=0
  shift 2
  rm -rf "$inst"
  mkdir -p "$inst"
  sync
  log=$work/proxy$rtt.log
  [ ! -f "$log" ] || from=$(wc -l <"$log")
  t0=$(date +%s%N)
  (cd "$inst" && /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>"$work/err.txt") ||
    die "$label (rtt $rtt) failed: $(cat "$work/out.txt" "$work/err.txt" "$work/time.txt")"
  t1=$(date +%s%N)
  n=$(find "$inst/dest" -type f | wc -l)
  [ "$n" = "$count" ] || die "$label (rtt $rtt) left $n files, the manifest lists $count"
  times[$rtt/$label]+=" $(( (t1 - t0) / 1000000 ))"
  peaks[$rtt/$label]+=" $(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$work/time.txt")"
  if [ -f "$log" ]; then
    conns[$rtt/$label]+=" $(proxy_connections "$log" "$from")"
  fi
  rm -rf "$inst"
}

# The rows of a round trip, in the table's order: label, then the command.
rows() {
  local rtt=$1 b=${base[$1]}
  printf '%s\0%s\0' "veldan, per-file" "$build/bench/bench_install_run $b/bundles bench/lat $inst/dest"
  printf '%s\0%s\0' "veldan, per-file, one by one" \
    "VELDAN_SEQUENTIAL_FETCH=1 $build/bench/bench_install_run $b/bundles bench/lat $inst/dest"
  printf '%s\0%s\0' "curl, one process" "curl -sSf --create-dirs --output-dir $inst/dest -K $work/files$rtt.curl"
  printf '%s\0%s\0' "curl --parallel-max 16" \
    "curl -sSf --parallel --parallel-max 16 --create-dirs --output-dir $inst/dest -K $work/files$rtt.curl"
  printf '%s\0%s\0' "veldan, fast-load" "$build/bench/bench_install_run $b/bundles bench/lat-fl $inst/dest"
  printf '%s\0%s\0' "curl + unzip" \
    "curl -sSf -o $inst/fl.zip $(cat "$work/fastload$rtt.url") && unzip -q $inst/fl.zip -d $inst/dest && rm $inst/fl.zip"
}

echo "measuring ($runs runs of each, round-robin; $(nproc) cores here, load $(cut -d' ' -f1-3 /proc/loadavg)):" >&2
for rtt in $rtts; do
  for ((r = 1; r <= runs; r++)); do
    while IFS= read -r -d '' label && IFS= read -r -d '' cmd; do
      once "$rtt" "$label" bash -c "$cmd"
    done < <(rows "$rtt")
    echo "  rtt $rtt ms, run $r done (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  done
done

# ---- report -----------------------------------------------------------------------------------

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f×", a / b; else printf "-" }'; }

declare -A wall
for rtt in $rtts; do
  while IFS= read -r -d '' label && IFS= read -r -d '' _; do
    echo "  rtt $rtt ms, $label: ${times[$rtt/$label]# } ms; peak ${peaks[$rtt/$label]# } MiB;" \
      "connections ${conns[$rtt/$label]:- -}" >&2
  done < <(rows "$rtt")
done

echo
echo "Fresh install of $count files, $mib MiB (fast-load archive $archive_mib MiB), from veldan-devserver"
echo "on 127.0.0.1 through bench_delay_proxy; median of $runs runs (round-robin), min-max beside it;"
echo "connections through the proxy: opened/most open at once, per run"
echo
echo "| RTT | what | wall time | min-max | ÷ one curl | ÷ curl ×16 | ÷ curl + unzip | peak RSS | connections |"
echo "|---:|---|---:|---:|---:|---:|---:|---:|---|"
pass() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b ? "met" : "MISSED") }'; }
verdicts=()
for rtt in $rtts; do
  labels=()
  while IFS= read -r -d '' label && IFS= read -r -d '' _; do
    labels+=("$label")
    wall[$label]=$(printf '%s\n' ${times[$rtt/$label]} | median)
  done < <(rows "$rtt")
  one=${wall[curl, one process]} par=${wall[curl --parallel-max 16]} zip=${wall[curl + unzip]}
  for l in "${labels[@]}"; do
    printf '| %s ms | %s | %d ms | %s | %s | %s | %s | %s MiB | %s |\n' "$rtt" "$l" "${wall[$l]}" \
      "$(printf '%s\n' ${times[$rtt/$l]} | minmax)" "$(ratio "${wall[$l]}" "$one")" "$(ratio "${wall[$l]}" "$par")" \
      "$(ratio "${wall[$l]}" "$zip")" "$(printf '%s\n' ${peaks[$rtt/$l]} | median)" "$(echo ${conns[$rtt/$l]:-})"
  done
  # The targets: per-file no slower than the parallel curl over a round trip and than one curl
  # on plain loopback; fast-load in half the time of curl + unzip; 64 MiB resident at most.
  if [ "$rtt" = 0 ]; then
    peer=$one name="one curl"
  else
    peer=$par name="curl ×16"
  fi
  pf=${wall[veldan, per-file]} fl=${wall[veldan, fast-load]}
  verdicts+=("rtt $rtt ms: per-file $(ratio "$pf" "$peer") of $name (at most 1.0×): $(pass "$pf" "$peer")")
  verdicts+=("rtt $rtt ms: fast-load $(ratio "$fl" "$zip") of curl + unzip (at most 0.5×): $(pass "$fl" "$(awk -v z="$zip" 'BEGIN { print z / 2 }')")")
  for l in "veldan, per-file" "veldan, fast-load"; do
    p=$(printf '%s\n' ${peaks[$rtt/$l]} | sort -n | tail -n1)
    verdicts+=("rtt $rtt ms: $l, largest peak RSS $p MiB (at most 64 MiB): $(pass "$p" 64)")
  done
done
echo
printf '%s\n' "${verdicts[@]}"
