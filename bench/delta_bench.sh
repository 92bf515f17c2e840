#!/usr/bin/env bash
# Updating an install from one version to the next through content-defined chunks, beside the
# delta-transfer peer in the same run. The pack (v1) is four large files of pseudo-random bytes
# (from a fixed key, so that every run cuts the same chunks) of 100, 80, 64 and 48 MiB plus small
# files up to VELDAN_BENCH_SMALL_MIB (default 16; sizes spread on a log scale from 256 B to
# 512 KiB); v2 edits each large file one way:
#   in-place   9 bytes overwritten at 40%           insert   100 KiB put in at the middle
#   remove     300 KiB cut out at the middle        append   2 MiB added at the end
# and leaves the small files as they were (their times too, so that rsync's quick check passes
# them). Both are published with veldan-publish --relative-urls into one publication directory
# (bench/delta-v1, bench/delta-v2: one content store) served by veldan-devserver on 127.0.0.1;
# v1 is installed once by bench_install_run and kept. Rows, each starting from a fresh cp -a of a
# v1 tree into a new directory (no partial downloads anywhere):
#   veldan                 bench_update_run: SyncTo v2 over the v1 install with verification on
#                          (every file hashed; the changed ones built from their chunks)
#   rsync                  rsync -a --delete from an rsync daemon on 127.0.0.1 serving the v2
#                          tree, onto a copy of the v1 tree (delta transfer, quick check by size
#                          and time, as a user updates a mirror)
#   rsync --checksum       the same, every file hashed on both sides as veldan verifies it
#   curl, changed files    one curl process, --parallel, fetching every changed file whole
#                          from the content store over the v1 install
# For each round trip of VELDAN_BENCH_RTTS (ms, default "0 20") the clients go through
# bench_delay_proxy (0: straight to the servers, no proxy), which counts the bytes each
# connection carried. The runs go round-robin over the rows; each starts after a sync and then
# waits out the updater's racy window (a file changed less than 2 s before it is hashed is hashed
# again at its turn: a copy made just before would look changed). After each run the tree must
# equal v2. Figures are the median of VELDAN_BENCH_RUNS runs' wall times (the whole process,
# start and manifest included; min-max beside it), processor time, peak resident set and bytes
# received: for veldan and curl the bodies the server sent (its request log, each object at its
# size; that is what the client fetched) and, through the proxy, everything on the wire; for
# rsync its own --stats count. Per edit kind, veldan's bytes fetched (from the server's log, and
# the "Updated from chunks" line's fetched field beside it) are set against the changed chunks'
# total: the sizes of v2's chunks of that file whose digests v1's chunks of that file lack.
#
#   bench/delta_bench.sh [build directory]   (default: build-bench beside this checkout,
#                                             configured Release with -DVELDAN_BUILD_BENCH=ON)
# Environment: VELDAN_BENCH_DIR (work directory, default $TMPDIR/veldan-delta-bench),
#   VELDAN_BENCH_RUNS (default 5), VELDAN_BENCH_RTTS (default "0 20"), VELDAN_BENCH_SMALL_MIB
#   (default 16), VELDAN_BENCH_KEEP=1 (keep the packs and publications for the next run).
# Linux only: needs GNU time (/usr/bin/time -v), curl, jq, openssl and rsync (scripts/setup.sh
# bench installs rsync and jq).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/bench/common.sh"
build=$(realpath -m "${1:-$repo/build-bench}")
work=${VELDAN_BENCH_DIR:-${TMPDIR:-/tmp}/veldan-delta-bench}
runs=${VELDAN_BENCH_RUNS:-5}
rtts=${VELDAN_BENCH_RTTS:-0 20}
small_mib=${VELDAN_BENCH_SMALL_MIB:-16}

command -v rsync >/dev/null && command -v jq >/dev/null || bash "$repo/scripts/setup.sh" bench >&2
need_tools curl jq openssl rsync

# ---- build ------------------------------------------------------------------------------------

if [ ! -f "$build/build.ninja" ]; then
  [ "$build" = "$repo/build-bench" ] || die "$build is not a configured build directory"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDAN_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$build" -j 8 veldan-publish veldan-devserver bench_install_run bench_update_run bench_delay_proxy >/dev/null ||
  die "build failed in $build (configure it with -DVELDAN_BUILD_BENCH=ON)"
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" ||
  echo "delta_bench: warning: $build is not a Release build" >&2

# ---- the packs --------------------------------------------------------------------------------

# The large files, their sizes (MiB) and edits. An edit's size is what it changed, put in or cut.
kinds=(in-place insert remove append)
declare -A file_of=([in-place]=big/in-place.bin [insert]=big/insert.bin [remove]=big/remove.bin [append]=big/append.bin)
declare -A mib_of=([in-place]=100 [insert]=80 [remove]=64 [append]=48)
declare -A edit_of=([in-place]=9 [insert]=102400 [remove]=307200 [append]=2097152)

# bytes <n> <key>: n pseudo-random bytes, the same for the same key.
bytes() { head -c "$1" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$2" -iv 0 2>/dev/null; }

make_v1() {
  local tree=$1 i k
  mkdir -p "$tree/big"
  i=1
  for k in "${kinds[@]}"; do
    bytes $((mib_of[$k] * 1048576)) "$(printf '%032x' $i)" >"$tree/${file_of[$k]}"
    i=$((i + 1))
  done
  small_files "$tree/small" $((small_mib * 1048576)) 23
  # An old release: v2's edits are newer by far, whatever the file system's time resolution.
  find "$tree" -exec touch -h -d '2025-01-01 00:00:00' {} +
}

make_v2() {
  local v1=$1 tree=$2 f n
  cp -a "$v1" "$tree"
  f=$tree/${file_of[in-place]}
  n=$(stat -c %s "$f")
  printf 'veldan-v2' | dd of="$f" bs=1 seek=$((n * 2 / 5)) conv=notrunc status=none
  f=${file_of[insert]}
  n=$(stat -c %s "$v1/$f")
  { head -c $((n / 2)) "$v1/$f"; bytes "${edit_of[insert]}" "$(printf '%032x' 99)"; tail -c +$((n / 2 + 1)) "$v1/$f"; } >"$tree/$f"
  f=${file_of[remove]}
  n=$(stat -c %s "$v1/$f")
  { head -c $((n / 2)) "$v1/$f"; tail -c +$((n / 2 + edit_of[remove] + 1)) "$v1/$f"; } >"$tree/$f"
  f=${file_of[append]}
  bytes "${edit_of[append]}" "$(printf '%032x' 98)" >>"$tree/$f"
}

mkdir -p "$work"
pub=$work/pub
stamp="v1/v2 $(declare -p mib_of edit_of | md5sum | cut -c1-8), small $small_mib MiB, publisher $(sha256sum "$build/veldan-publish" | cut -c1-16)"
if [ "$(cat "$work/packs.stamp" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$work/v1" "$work/v2" "$pub" "$work/v1-inst" "$work/packs.stamp"
  make_v1 "$work/v1"
  make_v2 "$work/v1" "$work/v2"
  mkdir -p "$pub"
  "$build/veldan-publish" -q --source "$work/v1" --out "$pub" --bundle bench/delta-v1 --relative-urls --version 1 >/dev/null
  "$build/veldan-publish" -q --source "$work/v2" --out "$pub" --bundle bench/delta-v2 --relative-urls --version 2 >/dev/null
  echo "$stamp" >"$work/packs.stamp"
fi
m1=$pub/manifests/bench/delta-v1/index.json
m2=$pub/manifests/bench/delta-v2/index.json
count=$(find "$work/v2" -type f | wc -l)
[ "$(jq '.Files | length' "$m2")" = "$count" ] || die "the v2 manifest does not list $count files"
for k in "${kinds[@]}"; do
  jq -e --arg p "${file_of[$k]}" '[.Files[] | select(.Path == $p and .Chunks != null)] | length == 1' "$m1" "$m2" >/dev/null ||
    die "${file_of[$k]} is not listed with chunks in both manifests"
done
pack_mib=$(( $(du -sb "$work/v1" | cut -f1) / 1048576 ))

# The changed chunks of each file: v2's chunks whose digests are not among v1's for that file
# (path, count, bytes, chunks in all).
jq -r --slurpfile old "$m1" '
  ($old[0].Files | map({(.Path): ([.Chunks.List[]?.Sha256] | map({(.): true}) | add // {})}) | add) as $have
  | .Files[] | select(.Chunks != null) | .Path as $p
  | [.Chunks.List[] | select(($have[$p] // {})[.Sha256] | not)]
  | "\($p)\t\(length)\t\(map(.Size) | add // 0)"' "$m2" >"$work/changed-chunks.tsv"
# Each chunk listed in a large file's entry of v2 and each whole file, by digest, with the file it
# belongs to: where a request for an object went.
jq -r '.Files[] | .Path as $p | (.Sha256 + "\t" + $p), (.Chunks.List[]? | .Sha256 + "\t" + $p)' "$m2" | sort -u >"$work/objects.tsv"
# The files v2 changed or added, for the curl row: every file fetched whole.
jq -r --slurpfile old "$m1" '
  ($old[0].Files | map({(.Path): .Sha256}) | add) as $was
  | .Files[] | select($was[.Path] != .Sha256) | .Path' "$m2" >"$work/changed-files.txt"
[ "$(wc -l <"$work/changed-files.txt")" = "${#kinds[@]}" ] || die "v2 changes $(wc -l <"$work/changed-files.txt") files, not ${#kinds[@]}"
echo "packs: $count files, $pack_mib MiB; v2 changes $(paste -sd' ' "$work/changed-files.txt")" >&2

# ---- serve ------------------------------------------------------------------------------------

scratch=("$work/inst")
trap on_exit EXIT

start_devserver "$build/veldan-devserver" "$pub" "$work"
server=$base
server_log=$work/devserver.log

# The rsync daemon, as this user, on a free port (tried until one is).
cat >"$work/rsyncd.conf" <<EOF
use chroot = no
uid = $(id -u)
gid = $(id -g)
log file = $work/rsyncd.log
[v2]
  path = $work/v2
  read only = yes
EOF
for _ in $(seq 20); do
  rsync_port=$((20000 + RANDOM % 40000))
  rsync --daemon --no-detach --address=127.0.0.1 --port="$rsync_port" --config="$work/rsyncd.conf" \
    2>"$work/rsyncd.err" &
  rsync_pid=$!
  for _ in $(seq 100); do
    rsync "rsync://127.0.0.1:$rsync_port/" >/dev/null 2>&1 && break 2
    kill -0 "$rsync_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$rsync_pid" 2>/dev/null || true
  wait "$rsync_pid" 2>/dev/null || true
  rsync_pid=
done
[ -n "$rsync_pid" ] || die "the rsync daemon did not start: $(cat "$work/rsyncd.err" "$work/rsyncd.log" 2>/dev/null)"
pids+=("$rsync_pid")

# Through the proxies: one before each server for each round trip.
declare -A web rsync_url proxy_logs
for rtt in $rtts; do
  if [ "$rtt" = 0 ]; then
    web[$rtt]=$server
    rsync_url[$rtt]=rsync://127.0.0.1:$rsync_port/v2/
    continue
  fi
  for target in web rsync; do
    if [ $target = web ]; then tport=${server##*:}; else tport=$rsync_port; fi
    start_proxy "$build/bench/bench_delay_proxy" "$tport" "$rtt" "$work/proxy-$target$rtt"
    if [ $target = web ]; then web[$rtt]=http://127.0.0.1:$proxy_port; else rsync_url[$rtt]=rsync://127.0.0.1:$proxy_port/v2/; fi
  done
done

# The curl row's list: each changed file's object, as the manifest's relative address resolves.
for rtt in $rtts; do
  jq -r --arg b "${web[$rtt]}" --rawfile changed "$work/changed-files.txt" '
    ($changed | split("\n") | map(select(. != "")) | map({(.): true}) | add) as $c
    | .Files[] | select($c[.Path])
    | "url = \"\($b)/\(.Url | sub("^(\\.\\./)+"; ""))\"\noutput = \"\(.Path)\""' "$m2" >"$work/changed$rtt.curl"
done

# v1 as the launcher installed it, kept; no partial downloads beside it.
if [ ! -d "$work/v1-inst/dest" ]; then
  rm -rf "$work/v1-inst"
  mkdir -p "$work/v1-inst"
  "$build/bench/bench_install_run" "$server/bundles" bench/delta-v1 "$work/v1-inst/dest" >/dev/null ||
    die "installing v1 failed"
  rm -rf "$work/v1-inst/.veldan"
  diff -rq "$work/v1" "$work/v1-inst/dest" >/dev/null || die "the v1 install differs from v1"
fi

# ---- measure ----------------------------------------------------------------------------------


# served <from line>: the bodies the server sent since that line of its log, by the file they
# belong to ("path<TAB>bytes"), the manifest as "(manifest)". Every object is sent whole.
served() {
  tail -n +$(($1 + 1)) "$server_log" | awk -v pub="$pub" -v objects="$work/objects.tsv" '
    BEGIN { while ((getline line < objects) > 0) { split(line, f, "\t"); owner[f[1]] = f[2] } }
    $1 == "GET" && $3 == 200 {
      if ($2 ~ /^\/content\//) { n = split($2, p, "/"); sha = p[n]; file = pub $2; who = (sha in owner) ? owner[sha] : "(other)" }
      else if ($2 ~ /^\/bundles\//) { file = pub "/manifests" substr($2, 9) "index.json"; who = "(manifest)" }
      else next
      if (!(file in size)) { cmd = "stat -c %s \"" file "\""; cmd | getline size[file]; close(cmd) }
      bytes[who] += size[file]
    }
    END { for (w in bytes) printf "%s\t%d\n", w, bytes[w] }'
}

inst=$work/inst
declare -A times peaks cpus recv wire fetched fromchunks turn
# once <rtt> <label> <v1 tree> <command...>: one update of a fresh copy of the v1 tree at
# $inst/dest (which the command names), checked against v2 afterwards; records the wall time
# (ms), processor time (ms), peak resident set (MiB), the bytes received and what the row's own
# log says of them.
once() {
  local rtt=$1 label=$2 from=$3 t0 t1 log=$work/proxy-web$1.log from_server from_proxy=0 key=$1/$2
  shift 3
  [ "$label" = veldan ] || [ "$label" = "curl, changed files" ] || log=$work/proxy-rsync$rtt.log
  rm -rf "$inst"
  mkdir -p "$inst"
  cp -a "$from" "$inst/dest"
  sync
  sleep 2.2
  from_server=$(wc -l <"$server_log")
  [ ! -f "$log" ] || from_proxy=$(wc -l <"$log")
  t0=$(date +%s%N)
  (cd "$inst" && /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>"$work/err.txt") ||
    die "$label (rtt $rtt) failed: $(cat "$work/out.txt" "$work/err.txt" "$work/time.txt")"
  t1=$(date +%s%N)
  [ ! -d "$inst/.veldan" ] || [ -z "$(ls -A "$inst/.veldan")" ] || die "$label (rtt $rtt) left partial downloads"
  diff -rq "$work/v2" "$inst/dest" >"$work/diff.txt" || die "$label (rtt $rtt) did not make v2: $(head "$work/diff.txt")"
  times[$key]+=" $(( (t1 - t0) / 1000000 ))"
  peaks[$key]+=" $(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$work/time.txt")"
  cpus[$key]+=" $(awk -F': ' '/(User|System) time/ { s += $2 } END { printf "%d", s * 1000 }' "$work/time.txt")"
  # The server logs a request once it has answered it, the proxy a connection once it has closed.
  sleep 0.2
  case $label in
    rsync*) recv[$key]+=" $(sed -n 's/^Total bytes received: \([0-9,]*\).*/\1/p' "$work/out.txt" | tr -d ,)" ;;
    *)
      served "$from_server" >"$work/served.tsv"
      recv[$key]+=" $(awk -F'\t' '{ s += $2 } END { printf "%d", s }' "$work/served.tsv")"
      if [ "$label" = veldan ]; then
        while IFS=$'\t' read -r p n; do fetched[$rtt/$p]+=" $n"; done <"$work/served.tsv"
        # The updater's own account: path=... fetched=... (the log's fields, by name).
        while read -r p n; do fromchunks[$rtt/$p]+=" $n"; done < <(
          sed -n 's/.*Updated from chunks.* fetched=\([0-9]*\).* path=\([^ ]*\).*/\2 \1/p' "$work/out.txt")
        ! grep -q "Fetching the whole file" "$work/out.txt" || echo "  $label (rtt $rtt): $(grep "Fetching the whole file" "$work/out.txt")" >&2
        while read -r p ms; do turn[$rtt/$p]+=" $ms"; done < <(
          sed -n 's/^repaired \(.*\): turn at .*, took \([0-9.]*\) ms$/\1 \2/p' "$work/err.txt")
      fi
      ;;
  esac
  if [ -f "$log" ]; then
    wire[$key]+=" $(tail -n +$((from_proxy + 1)) "$log" | sed -n 's/^close .* down=\([0-9]*\)$/\1/p' | awk '{ s += $1 } END { printf "%d", s }')"
  fi
  rm -rf "$inst"
}

# The rows of a round trip, in the table's order: label, the v1 tree it starts from, the command.
rows() {
  local rtt=$1
  printf '%s\0%s\0%s\0' veldan "$work/v1-inst/dest" "$build/bench/bench_update_run ${web[$rtt]}/bundles bench/delta-v2 $inst/dest"
  printf '%s\0%s\0%s\0' rsync "$work/v1" "rsync -a --delete --stats ${rsync_url[$rtt]} $inst/dest/"
  printf '%s\0%s\0%s\0' "rsync --checksum" "$work/v1" "rsync -a --delete --checksum --stats ${rsync_url[$rtt]} $inst/dest/"
  printf '%s\0%s\0%s\0' "curl, changed files" "$work/v1-inst/dest" \
    "curl -sSf --parallel --parallel-max 16 --output-dir $inst/dest -K $work/changed$rtt.curl"
}

echo "measuring ($runs runs of each, round-robin; $(nproc) cores here, load $(cut -d' ' -f1-3 /proc/loadavg)):" >&2
for rtt in $rtts; do
  for ((r = 1; r <= runs; r++)); do
    while IFS= read -r -d '' label && IFS= read -r -d '' from && IFS= read -r -d '' cmd; do
      once "$rtt" "$label" "$from" bash -c "$cmd"
    done < <(rows "$rtt")
    echo "  rtt $rtt ms, run $r done (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  done
done

# ---- report -----------------------------------------------------------------------------------

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) printf "-"; else printf (a / b < 100 ? "%.2f×" : "%.0f×"), a / b }'; }
# paired <times of A> <times of B>: the median of the runs' ratios A/B, run by run (the runs go
# round-robin, so a pair saw the same load).
paired() {
  local a=($1) b=($2) i
  for i in "${!a[@]}"; do echo "${a[i]} ${b[i]}"; done | awk '{ print $1 / $2 }' | median | awk '{ printf "%.2f×", $1 }'
}
pass() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b ? "met" : "MISSED") }'; }
kib() { awk -v b="$1" 'BEGIN { if (b == "") print "-"; else if (b < 10240) printf "%d B", b; else printf "%.0f KiB", b / 1024 }'; }
med() { if [ -n "${1// /}" ]; then printf '%s\n' $1 | median; fi; }

for rtt in $rtts; do
  while IFS= read -r -d '' label && IFS= read -r -d '' _ && IFS= read -r -d '' _; do
    echo "  rtt $rtt ms, $label: ${times[$rtt/$label]# } ms; cpu ${cpus[$rtt/$label]# } ms; received ${recv[$rtt/$label]# };" \
      "on the wire ${wire[$rtt/$label]:- -}" >&2
  done < <(rows "$rtt")
done

verdicts=()
echo
echo "Update of a $pack_mib MiB pack ($count files) from v1 to v2; veldan's bytes fetched per edit kind: the"
echo "bodies veldan-devserver sent for that file's objects (median of $runs runs; the updater's own"
echo "\"Updated from chunks\" fetched field beside it), against the changed chunks' total (v2's chunks"
echo "of the file whose digests v1's chunks of it lack) and the edit"
echo
echo "| edit | file | size | edit size | chunks (changed/all) | changed chunks' total | fetched (RTT 0) | log's fetched | ÷ changed chunks | ÷ edit size | file's turn (RTT 0) |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
r0=${rtts%% *}
total_changed=0 total_fetched=0 total_edit=0
for k in "${kinds[@]}"; do
  p=${file_of[$k]}
  IFS=$'\t' read -r _ nchanged changed < <(grep -P "^\Q$p\E\t" "$work/changed-chunks.tsv")
  all=$(jq --arg p "$p" '.Files[] | select(.Path == $p) | .Chunks.List | length' "$m2")
  size=$(jq --arg p "$p" '.Files[] | select(.Path == $p) | .Size' "$m2")
  f=$(med "${fetched[$r0/$p]:-}")
  l=$(med "${fromchunks[$r0/$p]:-}")
  t=$(med "${turn[$r0/$p]:-}")
  total_changed=$((total_changed + changed)) total_fetched=$((total_fetched + ${f:-0})) total_edit=$((total_edit + edit_of[$k]))
  printf '| %s | %s | %s MiB | %s | %s/%s | %s | %s | %s | %s | %s | %s |\n' "$k" "$p" "$((size / 1048576))" \
    "$(kib "${edit_of[$k]}")" "$nchanged" "$all" "$(kib "$changed")" "$(kib "$f")" "$(kib "$l")" \
    "$(ratio "${f:-0}" "$changed")" "$(ratio "${f:-0}" "${edit_of[$k]}")" "${t:--} ms"
  verdicts+=("$k: fetched $(ratio "${f:-0}" "$changed") of the changed chunks (at most 1.5×): $(pass "${f:-0}" "$(awk -v c="$changed" 'BEGIN { print c * 1.5 }')")")
done
printf '| all | | | %s | | %s | %s | | %s | %s | |\n' "$(kib "$total_edit")" "$(kib "$total_changed")" \
  "$(kib "$total_fetched")" "$(ratio "$total_fetched" "$total_changed")" "$(ratio "$total_fetched" "$total_edit")"
other=$(med "${fetched[$r0/(manifest)]:-}")
echo
echo "(besides: the manifest, $(kib "${other:-0}") a run)"

echo
echo "Wall time of the update, median of $runs runs (round-robin), min-max beside it; received: for veldan"
echo "and curl the bodies the server sent, for rsync its --stats count; on the wire: what the proxy"
echo "carried to the client (RTT > 0 only)"
echo
echo "| RTT | what | wall time | min-max | ÷ rsync | ÷ curl | CPU time | peak RSS | received | on the wire |"
echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"
declare -A wall
for rtt in $rtts; do
  labels=()
  while IFS= read -r -d '' label && IFS= read -r -d '' _ && IFS= read -r -d '' _; do
    labels+=("$label")
    wall[$label]=$(med "${times[$rtt/$label]}")
  done < <(rows "$rtt")
  for l in "${labels[@]}"; do
    printf '| %s ms | %s | %d ms | %s | %s | %s | %s ms | %s MiB | %s | %s |\n' "$rtt" "$l" "${wall[$l]}" \
      "$(printf '%s\n' ${times[$rtt/$l]} | minmax)" "$(ratio "${wall[$l]}" "${wall[rsync]}")" \
      "$(ratio "${wall[$l]}" "${wall[curl, changed files]}")" "$(med "${cpus[$rtt/$l]}")" \
      "$(med "${peaks[$rtt/$l]}")" "$(kib "$(med "${recv[$rtt/$l]}")")" "$(kib "$(med "${wire[$rtt/$l]:-}")")"
  done
  v=${wall[veldan]} rs=${wall[rsync]}
  verdicts+=("rtt $rtt ms: veldan $(ratio "$v" "$rs") of rsync's wall time (at most 1.0×; run by run $(paired "${times[$rtt/veldan]}" "${times[$rtt/rsync]}"), of curl's $(paired "${times[$rtt/veldan]}" "${times[$rtt/curl, changed files]}")): $(pass "$v" "$rs")")
done
echo
printf '%s\n' "${verdicts[@]}"
