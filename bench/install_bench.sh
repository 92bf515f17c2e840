#!/usr/bin/env bash
# Fresh installs end to end, beside the peers in the same run: each workload is published with
# veldan-publish twice (with --fast-load and without) and served by veldan-devserver on
# 127.0.0.1; one bench_install_run process installs it into a directory that does not exist
# yet, once per-file and once through the fast-load archive. The peers fetch the same bytes
# from the same server:
#   curl, one process        every file of the manifest over one connection (a config file of
#                            url/output pairs, --create-dirs)
#   curl + unzip             the fast-load archive to disk, unzip -q into a fresh directory,
#                            the archive removed (as veldan removes its own)
# Workloads: "big", one file of VELDAN_BENCH_BIG_MIB (default 1536) of random data; "medium",
# the tree verify_bench.sh verifies (bench/common.sh: the JDK that javac belongs to plus
# synthetic files) at VELDAN_BENCH_MEDIUM_MIB (default 475).
#
# Every further build directory given adds its own bench_install_run as more rows (another
# checkout, e.g. the previous main, built with -DVELDAN_BUILD_BENCH=ON); the first one
# publishes and serves. The runs go round-robin over every row, so that a load that comes and
# goes on the machine falls on all of them alike. The page cache is not dropped: the published
# objects are read from memory by the server for every row, and each run starts after a sync,
# so no run pays for the previous one's writes. Each figure is the median of the runs' wall
# times (the whole process, start and manifest included), with the largest resident set of the
# run (of the largest single process, for the peers) and the processor time its processes took,
# which the machine's other load disturbs less than the wall time.
#
#   bench/install_bench.sh [build directory [more build directories...]]
#       (default: build-bench beside this checkout)
# Environment: VELDAN_BENCH_DIR (work directory, default $TMPDIR/veldan-install-bench),
#   VELDAN_BENCH_RUNS (default 3), VELDAN_BENCH_WORKLOADS (default "big medium"),
#   VELDAN_BENCH_BIG_MIB, VELDAN_BENCH_MEDIUM_MIB, VELDAN_BENCH_KINDS (default
#   "per-file fast-load"),
#   VELDAN_BENCH_KEEP=1 (keep the workloads and publications for the next run).
# Linux only: needs GNU time (/usr/bin/time -v), curl, unzip and jq.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/bench/common.sh"
builds=("$@")
((${#builds[@]})) || builds=("$repo/build-bench")
work=${VELDAN_BENCH_DIR:-${TMPDIR:-/tmp}/veldan-install-bench}
runs=${VELDAN_BENCH_RUNS:-3}
workloads=${VELDAN_BENCH_WORKLOADS:-big medium}
big_mib=${VELDAN_BENCH_BIG_MIB:-1536}
medium_mib=${VELDAN_BENCH_MEDIUM_MIB:-475}
kinds=${VELDAN_BENCH_KINDS:-per-file fast-load}
cores=$(nproc)

need_tools curl unzip jq

# ---- build ------------------------------------------------------------------------------------

# The source checkout a build directory was configured from, and its commit.
source_of() { sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt"; }
declare -A rev
for i in "${!builds[@]}"; do
  builds[i]=$(realpath -m "${builds[i]}")
done
for b in "${builds[@]}"; do
  if [ ! -f "$b/build.ninja" ]; then
    [ "$b" = "$repo/build-bench" ] || die "$b is not a configured build directory"
    cmake -S "$repo" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDAN_BUILD_BENCH=ON >/dev/null
  fi
  if [ "$b" = "${builds[0]}" ]; then
    ninja -C "$b" veldan-publish veldan-devserver bench_install_run >/dev/null ||
      die "build failed in $b (configure it with -DVELDAN_BUILD_BENCH=ON)"
  else
    ninja -C "$b" bench_install_run >/dev/null || die "build of bench_install_run failed in $b"
  fi
  # A row is named by its checkout's commit (marked when the updater's sources differ from
  # it), or by its source directory outside git.
  src=$(source_of "$b")
  if r=$(git -C "$src" rev-parse --short HEAD 2>/dev/null); then
    git -C "$src" diff --quiet HEAD -- internal 2>/dev/null || r="$r+changes"
  else
    r=$(basename "$src")
  fi
  rev[$b]=$r
done
tools=${builds[0]}

# ---- the workloads ----------------------------------------------------------------------------

mkdir -p "$work"

make_big() {
  local tree=$1
  mkdir -p "$tree"
  # Random data does not deflate: the archive is as large as the file.
  head -c $((big_mib * 1048576)) /dev/urandom >"$tree/data.bin"
}

make_medium() { make_tree "$1" "$medium_mib" >/dev/null; }

# The publications follow the publisher that made them.
publisher=$(sha256sum "$tools/veldan-publish" | cut -c1-16)
pub=$work/pub
for w in $workloads; do
  case $w in
    big) stamp="$big_mib MiB, one random file v1" ;;
    medium) stamp="$medium_mib MiB, JDK and synthetic files v1" ;;
    *) die "unknown workload $w (big, medium)" ;;
  esac
  if [ "$(cat "$work/$w.stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$work/$w" "$work/$w.stamp" "$work/pub.stamp"
    "make_$w" "$work/$w"
    echo "$stamp" >"$work/$w.stamp"
  fi
  echo "workload $w: $(find "$work/$w" -type f | wc -l) files, $(( $(du -sb "$work/$w" | cut -f1) / 1048576 )) MiB" >&2
done

# ---- publish and serve ------------------------------------------------------------------------

scratch=("$work/inst")
trap on_exit EXIT

pub_stamp="$publisher $workloads"
if [ "$(cat "$work/pub.stamp" 2>/dev/null)" != "$pub_stamp" ]; then
  rm -rf "$pub" "$work/pub.stamp"
  mkdir -p "$pub"
fi
start_devserver "$tools/veldan-devserver" "$pub" "$work"
# The manifests hold the server's address, whose port changes from run to run: they are
# published with a stand-in and the address is put in before they are served.
placeholder=http://install-bench.invalid
if [ ! -f "$work/pub.stamp" ]; then
  for w in $workloads; do
    "$tools/veldan-publish" -q --source "$work/$w" --out "$pub" --bundle "bench/$w-fl" --base-url "$placeholder" \
      --version 1 --fast-load >/dev/null
    "$tools/veldan-publish" -q --source "$work/$w" --out "$pub" --bundle "bench/$w" --base-url "$placeholder" \
      --version 1 >/dev/null
  done
  for m in "$pub"/manifests/bench/*/index.json; do cp "$m" "$m.in"; done
  echo "$pub_stamp" >"$work/pub.stamp"
fi
for m in "$pub"/manifests/bench/*/index.json; do sed "s|$placeholder|$base|g" "$m.in" >"$m"; done

# The peers' lists, from the manifests as served.
for w in $workloads; do
  jq -e '.FastLoad == null' "$pub/manifests/bench/$w/index.json" >/dev/null || die "bench/$w has a fast-load archive"
  jq -e '.FastLoad.Url' "$pub/manifests/bench/$w-fl/index.json" >/dev/null || die "bench/$w-fl has no fast-load archive"
  jq -r '.Files[] | "url = \"\(.Url)\"\noutput = \"\(.Path | gsub("\\\\"; "\\\\") | gsub("\""; "\\\""))\""' \
    "$pub/manifests/bench/$w/index.json" >"$work/$w.curl"
  jq -r '.FastLoad.Url' "$pub/manifests/bench/$w-fl/index.json" >"$work/$w.fastload"
  jq -r '.Files | length' "$pub/manifests/bench/$w/index.json" >"$work/$w.count"
done

# ---- measure ----------------------------------------------------------------------------------


inst=$work/inst
declare -A times peaks passes cpus
# once <workload> <label> <command...>: one fresh install into $inst/dest (which the command
# names), then a check that every file of the manifest is there; records the wall time (ms),
# the processor time (user and system, ms, of every process of the command), the peak resident
# set (MiB) and the install's own time when the command prints one.
once() {
  local w=$1 label=$2 t0 t1 n p
  shift 2
  rm -rf "$inst"
  mkdir -p "$inst"
  sync
  t0=$(date +%s%N)
  (cd "$inst" && /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>"$work/err.txt") ||
    die "$label ($w) failed: $(cat "$work/out.txt" "$work/err.txt" "$work/time.txt")"
  t1=$(date +%s%N)
  n=$(find "$inst/dest" -type f | wc -l)
  [ "$n" = "$(cat "$work/$w.count")" ] || die "$label ($w) left $n files, the manifest lists $(cat "$work/$w.count")"
  times[$w/$label]+=" $(( (t1 - t0) / 1000000 ))"
  peaks[$w/$label]+=" $(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$work/time.txt")"
  cpus[$w/$label]+=" $(awk -F': ' '/(User|System) time/ { s += $2 } END { printf "%d", s * 1000 }' "$work/time.txt")"
  p=$(sed -n 's/.* bytes in \([0-9.]*\) ms.*/\1/p' "$work/out.txt")
  [ -z "$p" ] || passes[$w/$label]+=" $p"
  rm -rf "$inst"
}

# The rows of a workload, in the table's order: label, then the command.
rows() {
  local w=$1 b
  if [[ " $kinds " == *" per-file "* ]]; then
    for b in "${builds[@]}"; do
      printf '%s\0%s\0' "veldan ${rev[$b]}, per-file" "$b/bench/bench_install_run $base/bundles bench/$w $inst/dest"
    done
    printf '%s\0%s\0' "curl, one process" "curl -sSf --create-dirs --output-dir $inst/dest -K $work/$w.curl"
  fi
  if [[ " $kinds " == *" fast-load "* ]]; then
    for b in "${builds[@]}"; do
      printf '%s\0%s\0' "veldan ${rev[$b]}, fast-load" "$b/bench/bench_install_run $base/bundles bench/$w-fl $inst/dest"
    done
    printf '%s\0%s\0' "curl + unzip" \
      "curl -sSf -o $inst/fl.zip $(cat "$work/$w.fastload") && unzip -q $inst/fl.zip -d $inst/dest && rm $inst/fl.zip"
  fi
}

echo "measuring ($runs runs of each, round-robin; $cores cores here, load $(cut -d' ' -f1-3 /proc/loadavg)):" >&2
for ((r = 1; r <= runs; r++)); do
  for w in $workloads; do
    while IFS= read -r -d '' label && IFS= read -r -d '' cmd; do
      once "$w" "$label" bash -c "$cmd"
    done < <(rows "$w")
  done
  echo "  run $r done (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
done

# ---- report -----------------------------------------------------------------------------------

for w in $workloads; do
  nfiles=$(cat "$work/$w.count")
  mib=$(( $(du -sb "$work/$w" | cut -f1) / 1048576 ))
  declare -A wall=()
  labels=()
  while IFS= read -r -d '' label && IFS= read -r -d '' _; do
    labels+=("$label")
    wall[$label]=$(printf '%s\n' ${times[$w/$label]} | median)
    echo "  $w, $label: ${times[$w/$label]# } ms; install pass ${passes[$w/$label]:-- }; cpu ${cpus[$w/$label]# } ms;" \
      "peak ${peaks[$w/$label]# } MiB" >&2
  done < <(rows "$w")
  curl1=${wall[curl, one process]:-0}
  curlzip=${wall[curl + unzip]:-0}
  echo
  echo "Fresh install of \"$w\": $nfiles files, $mib MiB, from veldan-devserver on 127.0.0.1, page cache warm;"
  echo "median of $runs runs (round-robin), min-max beside it; the ratio is to the peer of the same kind"
  echo "(per-file: one curl process; fast-load: curl + unzip)"
  echo
  echo "| what | wall time | min-max | install pass | ratio | CPU time | peak RSS |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for l in "${labels[@]}"; do
    case $l in
      *per-file | "curl, one process") peer=$curl1 ;;
      *) peer=$curlzip ;;
    esac
    pass=
    if [ -n "${passes[$w/$l]:-}" ]; then pass="$(printf '%s\n' ${passes[$w/$l]} | median) ms"; fi
    printf '| %s | %d ms | %s | %s | %s | %d ms | %s MiB |\n' "$l" "${wall[$l]}" \
      "$(printf '%s\n' ${times[$w/$l]} | minmax)" "$pass" \
      "$(awk -v a="${wall[$l]}" -v b="$peer" 'BEGIN { printf "%.2f×", a / (b > 0 ? b : 1) }')" \
      "$(printf '%s\n' ${cpus[$w/$l]} | median)" "$(printf '%s\n' ${peaks[$w/$l]} | median)"
  done
done
