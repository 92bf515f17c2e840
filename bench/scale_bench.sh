#!/usr/bin/env bash
# The cost per file and per byte at the limit, in one run, each row beside its peer: verifying
# and installing trees of many small files, a medium runtime-like tree on loopback, and a client
# over a round trip (HTTP/1.1, HTTPS + HTTP/2, fast-load). Everything is served by nginx on
# 127.0.0.1 (the peers fetch the same bytes from the same server); a round trip is modelled by
# bench_delay_proxy in front of it. Workloads, each published with veldan-publish
# --relative-urls into one publication:
#   small-<n>   n random files of 1-8 KiB, 256 to a directory, for each n of
#               VELDAN_BENCH_COUNTS (default "10000 50000 200000")
#   medium      the tree of verify_bench.sh and install_bench.sh (bench/common.sh: the JDK that
#               javac belongs to plus synthetic files) at VELDAN_BENCH_MEDIUM_MIB (default 475)
#   client      the workload of latency_bench.sh: the JDK plus small files up to
#               VELDAN_BENCH_FILES files (default 790), also published with --fast-load
# Groups of rows (VELDAN_BENCH_GROUPS, default all of them, in this order):
#   verify      bench_verify_run over an intact small-<n> (the tree itself is the install)
#               against serial sha256sum -c of a list of the same files, and
#               xargs -P<cores> -n256 openssl dgst -sha256 (256 files per process, so that
#               process starts do not dominate the peer); the cost per file beside them
#   medium      bench_verify_run over medium against reading the tree once (cat > /dev/null)
#   install     bench_install_run of small-<n> into a new directory against
#               curl --parallel --parallel-max 16 of every file; peak RSS of both
#   loopback    bench_install_run of medium (no fast-load) against curl --parallel-max 8,
#               with the processor time of both
#   rtt         client through a round trip of each of VELDAN_BENCH_RTTS (ms, default "20 50")
#               against curl --parallel-max 16
#   h2          client over HTTPS through a round trip of each of VELDAN_BENCH_H2_RTTS (default
#               "20"), nginx speaking HTTP/2 with a certificate of a test CA made here (openssl),
#               against curl over 16 HTTP/1.1 connections and curl over HTTP/2 (--parallel
#               multiplexes over one connection, at most 16 streams); veldan trusts the test CA
#               through a mount namespace of its own in which the system's CA file is the test
#               CA (unshare -m: as root, or -rm where user namespaces are allowed)
#   fastload    client with fast-load through a round trip of VELDAN_BENCH_FL_RTT (default 50)
#               against curl of the archive and unzip -q of it (the archive removed)
# SCALE=quick picks small sizes and one run (counts "2000 10000", medium 100 MiB, client 300
# files) for a run of a few minutes; each variable above still overrides it.
#
# The rows of a group go round-robin, run after run, so that a load that comes and goes on the
# machine falls on all of them alike; each run starts after a sync and the page cache is warm
# (the trees were just written or read). A figure is the median of VELDAN_BENCH_RUNS runs
# (default 3) of the whole process (start and manifest included), min-max beside it, with its
# processor time (user + system of every process of the command) and its peak resident set (of
# the largest single process, GNU time's %M). Each install is checked to have left every file
# of the manifest, each verify to have found every file intact (bench_verify_run fails
# otherwise). Through a proxy, the connections a run opened are counted from its log.
#
#   bench/scale_bench.sh [build directory]   (default: build-bench beside this checkout,
#                                             configured Release with -DVELDAN_BUILD_BENCH=ON)
# Environment: as above, and VELDAN_BENCH_DIR (work directory, default
#   $TMPDIR/veldan-scale-bench), VELDAN_BENCH_KEEP=1 (keep the workloads and the publication
#   for the next run: making and publishing 200k files takes minutes; with VELDAN_BENCH_RUNS=0
#   the run makes and publishes them and measures nothing).
# Linux only: needs GNU time (/usr/bin/time), curl, unzip, jq, openssl, sha256sum, perl, nginx
# and unshare (scripts/setup.sh bench installs nginx and jq).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/bench/common.sh"
build=$(realpath -m "${1:-$repo/build-bench}")
work=${VELDAN_BENCH_DIR:-${TMPDIR:-/tmp}/veldan-scale-bench}
if [ "${SCALE:-full}" = quick ]; then
  counts=${VELDAN_BENCH_COUNTS:-2000 10000} medium_mib=${VELDAN_BENCH_MEDIUM_MIB:-100}
  nfiles=${VELDAN_BENCH_FILES:-300} runs=${VELDAN_BENCH_RUNS:-1}
else
  counts=${VELDAN_BENCH_COUNTS:-10000 50000 200000} medium_mib=${VELDAN_BENCH_MEDIUM_MIB:-475}
  nfiles=${VELDAN_BENCH_FILES:-790} runs=${VELDAN_BENCH_RUNS:-3}
fi
groups=${VELDAN_BENCH_GROUPS:-verify medium install loopback rtt h2 fastload}
rtts=${VELDAN_BENCH_RTTS:-20 50}
h2_rtts=${VELDAN_BENCH_H2_RTTS:-20}
fl_rtt=${VELDAN_BENCH_FL_RTT:-50}
cores=$(nproc)

has() { [[ " $groups " == *" $1 "* ]]; }
command -v nginx >/dev/null || PATH=$PATH:/usr/sbin
command -v nginx >/dev/null && command -v jq >/dev/null || bash "$repo/scripts/setup.sh" bench >&2
need_tools curl unzip jq openssl sha256sum perl nginx unshare

# ---- build ------------------------------------------------------------------------------------

if [ ! -f "$build/build.ninja" ]; then
  [ "$build" = "$repo/build-bench" ] || die "$build is not a configured build directory"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDAN_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$build" -j 8 veldan-publish bench_install_run bench_verify_run bench_delay_proxy >/dev/null ||
  die "build failed in $build (configure it with -DVELDAN_BUILD_BENCH=ON)"
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" ||
  echo "scale_bench: warning: $build is not a Release build" >&2

# ---- the workloads and the publication --------------------------------------------------------

mkdir -p "$work"
pub=$work/pub
# workload <name> <stamp> <function> [arguments...]: (re)makes $work/<name> with the function
# (given the directory, then the arguments) unless its stamp says it is there; a new workload
# is published again and its lists made again.
workload() {
  local name=$1 stamp=$2 fn=$3
  shift 3
  if [ "$(cat "$work/$name.stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "${work:?}/$name" "$work/$name".* "$work/$name-fl".*
    echo "making $name" >&2
    "$fn" "$work/$name" "$@" >/dev/null
    echo "$stamp" >"$work/$name.stamp"
  fi
}
small_tree() { mkdir -p "$1" && many_files "$1" "$2" 1024 8192; }
publish() {
  local name=$1
  shift
  if [ ! -f "$work/$name.published" ] || [ ! -f "$pub/manifests/bench/$name/index.json" ]; then
    echo "publishing $name" >&2
    "$build/veldan-publish" -q --source "$work/${name%-fl}" --out "$pub" --bundle "bench/$name" --relative-urls \
      --version 1 "$@" >/dev/null
    touch "$work/$name.published"
  fi
}
small=()
if has verify || has install; then
  for n in $counts; do
    workload "small-$n" "$n files of 1-8 KiB v1" small_tree "$n"
    publish "small-$n"
    small+=("small-$n")
  done
fi
if has medium || has loopback; then
  workload medium "$medium_mib MiB, JDK and synthetic files v1" make_tree "$medium_mib"
  publish medium
fi
if has rtt || has h2 || has fastload; then
  workload client "JDK and synthetic files up to $nfiles files v1" client_tree "$nfiles"
  publish client
  publish client-fl --fast-load
fi

# What a workload holds, and the peers' lists: every address as the manifest's relative one
# resolves against <base>/bundles/<name>/, with BASE standing for the server's address.
declare -A count mib
for m in "$pub"/manifests/bench/*/index.json; do
  name=$(basename "$(dirname "$m")")
  [ -d "$work/${name%-fl}" ] || continue
  count[$name]=$(jq -r '.Files | length' "$m")
  mib[$name]=$(( $(jq '[.Files[].Size] | add' "$m") / 1048576 ))
  if [ "$name" = client-fl ]; then
    jq -e '.FastLoad.Url' "$m" >/dev/null || die "bench/client-fl has no fast-load archive"
    jq -r '"BASE/\(.FastLoad.Url | sub("^(\\.\\./)+"; ""))"' "$m" >"$work/client-fl.url"
  else
    jq -e '.FastLoad == null' "$m" >/dev/null || die "bench/$name has a fast-load archive"
    jq -r '.Files[] | "url = \"BASE/\(.Url | sub("^(\\.\\./)+"; ""))\"\noutput = \"\(.Path | gsub("\\\\"; "\\\\") | gsub("\""; "\\\""))\""' \
      "$m" >"$work/$name.curl.in"
  fi
  if [ "$name" != client-fl ] && [ ! -f "$work/$name.sha256" ]; then
    # The names are relative to the tree, as the verify peers run in it.
    jq -r '.Files[] | "\(.Sha256)  \(.Path)"' "$m" >"$work/$name.sha256"
    (cd "$work/$name" && find . -type f -print0) >"$work/$name.files"
  fi
done

if [ "$runs" = 0 ]; then
  echo "workloads made and published in $work; nothing measured (VELDAN_BENCH_RUNS=0)" >&2
  exit 0
fi

# ---- servers ----------------------------------------------------------------------------------

scratch=("$work/inst" "$work/nginx")
trap on_exit EXIT

# free_port: a port on 127.0.0.1 that nothing listens on now.
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  die "no free port found"
}

# The test CA and the server's certificate for 127.0.0.1, made for this run.
ngx=$work/nginx
mkdir -p "$ngx"
if has h2; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=scale_bench test CA" \
    -keyout "$ngx/ca.key" -out "$ngx/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$ngx/server.key" -out "$ngx/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$ngx/ext.cnf"
  openssl x509 -req -in "$ngx/server.csr" -CA "$ngx/ca.pem" -CAkey "$ngx/ca.key" -CAcreateserial -days 2 \
    -extfile "$ngx/ext.cnf" -out "$ngx/server.pem" 2>/dev/null
fi

http_port=$(free_port)
https_port=$(free_port)
[ "$https_port" != "$http_port" ] || https_port=$(free_port)
# Connections live for the whole run (every request on one keeps it; 200k files over 16
# connections are far more than the default 1000 requests each), no access log, files by
# sendfile; the manifests as /bundles/<name>/, the objects as /content/<aa>/<sha256>, as the
# devserver serves them.
locations="
    location /bundles/ { alias $pub/manifests/; index index.json; }
    location /content/ { root $pub; }"
cat >"$ngx/nginx.conf" <<EOF
daemon off;
worker_processes 4;
pid $ngx/nginx.pid;
error_log $ngx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  default_type application/octet-stream;
  types { application/json json; }
  client_body_temp_path $ngx/body;
  proxy_temp_path $ngx/proxy;
  fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi;
  scgi_temp_path $ngx/scgi;
  server {
    listen 127.0.0.1:$http_port;$locations
  }
$(has h2 && cat <<EOS
  server {
    listen 127.0.0.1:$https_port ssl http2;
    ssl_certificate $ngx/server.pem;
    ssl_certificate_key $ngx/server.key;$locations
  }
EOS
)
}
EOF
nginx -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log" 2>>"$ngx/error.log" &
pids+=($!)
for _ in $(seq 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http_port/" || true)" = 000 ] || break
  sleep 0.05
done
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http_port/" || true)" != 000 ] ||
  die "nginx did not start: $(cat "$ngx/error.log")"
http=http://127.0.0.1:$http_port

# proxy <target port> <round trip ms>: starts bench_delay_proxy; prints its port.
declare -A proxy_log
proxy() {
  start_proxy "$build/bench/bench_delay_proxy" "$1" "$2" "$work/proxy-$1-$2"
  port=$proxy_port
}
declare -A via_rtt via_h2
for rtt in $(
  has rtt && echo $rtts
  has fastload && echo $fl_rtt
); do
  [ -z "${via_rtt[$rtt]:-}" ] || continue
  proxy "$http_port" "$rtt"
  via_rtt[$rtt]=http://127.0.0.1:$port
  proxy_log[${via_rtt[$rtt]}]=$work/proxy-$http_port-$rtt.log
done
if has h2; then
  for rtt in $h2_rtts; do
    proxy "$https_port" "$rtt"
    via_h2[$rtt]=https://127.0.0.1:$port
    proxy_log[${via_h2[$rtt]}]=$work/proxy-$https_port-$rtt.log
  done
  # veldan's libcurl reads the system's CA file: in a mount namespace of its own, that file is
  # the test CA.
  ns=(unshare -m)
  [ "$(id -u)" = 0 ] || ns=(unshare -rm)
  ca_sys=$(curl-config --ca 2>/dev/null || echo /etc/ssl/certs/ca-certificates.crt)
  trust='mount --bind "$1" "$2" && shift 2 && exec "$@"'
  "${ns[@]}" sh -c "$trust" _ "$ngx/ca.pem" "$ca_sys" curl -sf -o /dev/null "https://127.0.0.1:$https_port/bundles/bench/client/" ||
    die "cannot make the test CA the system's in a mount namespace (${ns[*]}; root or user namespaces needed)"
  trusted() { printf '%s sh -c %q _ %q %q' "${ns[*]}" "$trust" "$ngx/ca.pem" "$ca_sys"; }
fi

# curl_list <workload> <base>: the workload's curl config with that base (made once a run: the
# ports change).
rm -f "$work"/*.curl.http*
curl_list() {
  local f=$work/$1.curl.$(echo "$2" | tr -c 'a-z0-9' _)
  [ -f "$f" ] || sed "s|BASE|$2|" "$work/$1.curl.in" >"$f"
  echo "$f"
}

# ---- measure ----------------------------------------------------------------------------------

inst=$work/inst
declare -A times cpus peaks conns passes
# once <key> <label> <kind> <base> <command>: one run of the command (through bash -c) and
# records its wall time (ms), processor time (ms) and peak resident set (MiB). Kind "install:<w>"
# runs it in $inst, the command installing into $inst/dest, and checks that every file of
# workload w is there afterwards; "in:<dir>" runs it in that directory. Through a proxy (base is
# one) the connections it opened are counted: opened/most open at once.
once() {
  local key=$1 label=$2 kind=$3 base=$4 cmd=$5 t0 t1 dir n p log= from=0
  [ -z "$base" ] || log=${proxy_log[$base]:-}
  rm -rf "$inst"
  mkdir -p "$inst"
  case $kind in
    install:*) dir=$inst ;;
    in:*) dir=${kind#in:} ;;
  esac
  sync
  [ -z "$log" ] || from=$(wc -l <"$log")
  t0=$(date +%s%N)
  (cd "$dir" && /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" bash -c "$cmd" >"$work/out.txt" 2>"$work/err.txt") ||
    die "$label ($key) failed: $(tail -c 2000 "$work/err.txt"; tail -c 1000 "$work/out.txt"; cat "$work/time.txt")"
  t1=$(date +%s%N)
  if [[ $kind == install:* ]]; then
    n=$(find "$inst/dest" -type f | wc -l)
    [ "$n" = "${count[${kind#install:}]}" ] ||
      die "$label ($key) left $n files, the manifest lists ${count[${kind#install:}]}"
  fi
  times[$key/$label]+=" $(( (t1 - t0) / 1000000 ))"
  # veldan's own pass, without the start and the manifest ("... bytes in <ms> ms ...").
  p=$(sed -n 's/.* bytes in \([0-9.]*\) ms.*/\1/p' "$work/out.txt")
  [ -z "$p" ] || passes[$key/$label]+=" $p"
  cpus[$key/$label]+=" $(awk '{ printf "%d", ($2 + $3) * 1000 }' "$work/time.txt")"
  peaks[$key/$label]+=" $(awk '{ printf "%.1f", $4 / 1024 }' "$work/time.txt")"
  if [ -n "$log" ]; then
    conns[$key/$label]+=" $(proxy_connections "$log" "$from")"
  fi
  rm -rf "$inst"
}

# The rows of a group's key, in order: label, kind, base, command.
rows() {
  local key=$1 w b l
  case $key in
    verify/*)
      w=${key#verify/}
      printf '%s\0' veldan "in:$work/$w" "$http" \
        "exec $build/bench/bench_verify_run $http/bundles bench/$w $work/$w"
      printf '%s\0' "sha256sum -c" "in:$work/$w" "" "exec sha256sum -c --quiet $work/$w.sha256"
      printf '%s\0' "xargs -P$cores -n256 openssl" "in:$work/$w" "" \
        "xargs -0 -P$cores -n256 openssl dgst -sha256 <$work/$w.files"
      ;;
    medium/*)
      printf '%s\0' veldan "in:$work/medium" "$http" \
        "exec $build/bench/bench_verify_run $http/bundles bench/medium $work/medium"
      printf '%s\0' "cat > /dev/null" "in:$work/medium" "" \
        "find . -type f -print0 | xargs -0 -s 1048576 cat >/dev/null"
      ;;
    install/*)
      w=${key#install/}
      printf '%s\0' veldan "install:$w" "$http" "exec $build/bench/bench_install_run $http/bundles bench/$w $inst/dest"
      printf '%s\0' "curl --parallel-max 16" "install:$w" "$http" \
        "exec curl -sSf --parallel --parallel-max 16 --create-dirs --output-dir $inst/dest -K $(curl_list "$w" "$http")"
      ;;
    loopback/*)
      printf '%s\0' veldan "install:medium" "$http" \
        "exec $build/bench/bench_install_run $http/bundles bench/medium $inst/dest"
      printf '%s\0' "curl --parallel-max 8" "install:medium" "$http" \
        "exec curl -sSf --parallel --parallel-max 8 --create-dirs --output-dir $inst/dest -K $(curl_list medium "$http")"
      ;;
    rtt/*)
      b=${via_rtt[${key#rtt/}]}
      printf '%s\0' veldan "install:client" "$b" "exec $build/bench/bench_install_run $b/bundles bench/client $inst/dest"
      printf '%s\0' "curl --parallel-max 16" "install:client" "$b" \
        "exec curl -sSf --parallel --parallel-max 16 --create-dirs --output-dir $inst/dest -K $(curl_list client "$b")"
      ;;
    h2/*)
      b=${via_h2[${key#h2/}]}
      l=$(curl_list client "$b")
      printf '%s\0' veldan "install:client" "$b" \
        "exec $(trusted) $build/bench/bench_install_run $b/bundles bench/client $inst/dest"
      printf '%s\0' "curl, HTTP/1.1 ×16" "install:client" "$b" \
        "exec curl -sSf --cacert $ngx/ca.pem --http1.1 --parallel --parallel-max 16 --create-dirs --output-dir $inst/dest -K $l"
      printf '%s\0' "curl, HTTP/2" "install:client" "$b" \
        "exec curl -sSf --cacert $ngx/ca.pem --http2 --parallel --parallel-max 16 --create-dirs --output-dir $inst/dest -K $l"
      ;;
    fastload/*)
      b=${via_rtt[$fl_rtt]}
      printf '%s\0' veldan "install:client-fl" "$b" \
        "exec $build/bench/bench_install_run $b/bundles bench/client-fl $inst/dest"
      printf '%s\0' "curl + unzip" "install:client-fl" "$b" \
        "curl -sSf -o $inst/fl.zip $(sed "s|BASE|$b|" "$work/client-fl.url") && unzip -q $inst/fl.zip -d $inst/dest && rm $inst/fl.zip"
      ;;
  esac
}

keys=()
for g in $groups; do
  case $g in
    verify | install) for w in "${small[@]}"; do keys+=("$g/$w"); done ;;
    medium | loopback) keys+=("$g/medium") ;;
    rtt) for r in $rtts; do keys+=("rtt/$r"); done ;;
    h2) for r in $h2_rtts; do keys+=("h2/$r"); done ;;
    fastload) keys+=("fastload/$fl_rtt") ;;
    *) die "unknown group $g (verify medium install loopback rtt h2 fastload)" ;;
  esac
done

# Files changed shortly before they are hashed are hashed again at their turn rather than taken
# from the hash ahead: let that window pass after making a tree.
sleep 3
echo "measuring ($runs runs of each, round-robin; $cores cores here, load $(cut -d' ' -f1-3 /proc/loadavg)):" >&2
for key in "${keys[@]}"; do
  case $key in
    verify/*) w=${key#verify/} ;;
    medium/*) w=medium ;;
    *) w= ;;
  esac
  # A verify reads the tree from memory from its first run on.
  [ -z "$w" ] || (cd "$work/$w" && xargs -0 -s 1048576 cat <"$work/$w.files" >/dev/null)
  for ((r = 1; r <= runs; r++)); do
    while IFS= read -r -d '' label && IFS= read -r -d '' kind && IFS= read -r -d '' base &&
      IFS= read -r -d '' cmd; do
      once "$key" "$label" "$kind" "$base" "$cmd"
    done < <(rows "$key")
  done
  echo "  $key done (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
done

# ---- report -----------------------------------------------------------------------------------

med() { printf '%s\n' ${times[$1]} | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f×", a / b; else printf "-" }'; }
verdict() { awk -v a="$1" -v b="$2" -v g="$3" 'BEGIN { print (b > 0 && a <= b * g ? "met" : "MISSED") }'; }

echo
echo "Scale series: nginx on 127.0.0.1, page cache warm, $cores cores (load at the end"
echo "$(cut -d' ' -f1-3 /proc/loadavg)); median of $runs runs (round-robin within each row), min-max"
echo "beside it; CPU = user + system of all the command's processes; peak RSS of its largest process;"
echo "connections through the proxy: opened/most open at once"
echo
echo "| row | what | wall | min-max | veldan's pass | ratio to the peer | CPU | peak RSS | connections |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---|"
verdicts=()
for key in "${keys[@]}"; do
  labels=()
  while IFS= read -r -d '' label && IFS= read -r -d '' _ && IFS= read -r -d '' _ && IFS= read -r -d '' _; do
    labels+=("$label")
  done < <(rows "$key")
  case $key in
    verify/*) w=${key#verify/} desc="verify, ${count[$w]} files of 1-8 KiB (${mib[$w]} MiB)" ;;
    medium/*) desc="verify, medium (${count[medium]} files, ${mib[medium]} MiB)" ;;
    install/*) w=${key#install/} desc="fresh install, ${count[$w]} files of 1-8 KiB" ;;
    loopback/*) desc="fresh install, medium, loopback, no fast-load" ;;
    rtt/*) desc="fresh install, ${count[client]} files (${mib[client]} MiB), ${key#rtt/} ms round trip" ;;
    h2/*) desc="the same over HTTPS + HTTP/2, ${key#h2/} ms" ;;
    fastload/*) desc="fresh install with fast-load, ${key#fastload/} ms" ;;
  esac
  v=$(med "$key/veldan")
  for l in "${labels[@]}"; do
    t=$(med "$key/$l")
    if [ "$l" = veldan ]; then
      rs=""
      for p in "${labels[@]:1}"; do rs+="${rs:+; }$(ratio "$v" "$(med "$key/$p")") $p"; done
    else
      rs=""
    fi
    pass=
    [ -z "${passes[$key/$l]:-}" ] || pass="$(printf '%s\n' ${passes[$key/$l]} | median) ms"
    printf '| %s | %s | %d ms | %s | %s | %s | %d ms | %s MiB | %s |\n' "$desc" "$l" "$t" \
      "$(printf '%s\n' ${times[$key/$l]} | minmax)" "$pass" "$rs" "$(printf '%s\n' ${cpus[$key/$l]} | median)" \
      "$(printf '%s\n' ${peaks[$key/$l]} | median)" "$(echo ${conns[$key/$l]:-})"
    desc=""
  done
  # The cost per file, and the goals.
  case $key in
    verify/*)
      n=${count[${key#verify/}]} s=$(med "$key/sha256sum -c") x=$(med "$key/xargs -P$cores -n256 openssl")
      pv=$(printf '%s\n' ${passes[$key/veldan]:-0} | median)
      printf '| | per file: veldan %s µs (its pass %s µs), sha256sum %s µs | | | | %s | | | |\n' \
        "$(awk -v t="$v" -v n="$n" 'BEGIN { printf "%.1f", t * 1000 / n }')" \
        "$(awk -v t="$pv" -v n="$n" 'BEGIN { printf "%.1f", t * 1000 / n }')" \
        "$(awk -v t="$s" -v n="$n" 'BEGIN { printf "%.1f", t * 1000 / n }')" "$(ratio "$v" "$s")"
      verdicts+=("verify of $n files: $(ratio "$v" "$s") of sha256sum -c (at most 1.0×): $(verdict "$v" "$s" 1.0);\
 $(ratio "$v" "$x") of parallel openssl (at most 1.5×): $(verdict "$v" "$x" 1.5)")
      ;;
    medium/*) verdicts+=("medium verify: $(ratio "$v" "$(med "$key/cat > /dev/null")") of the read floor (at most 1.3×): $(verdict "$v" "$(med "$key/cat > /dev/null")" 1.3)") ;;
    install/*)
      n=${count[${key#install/}]} c=$(med "$key/curl --parallel-max 16")
      p=$(printf '%s\n' ${peaks[$key/veldan]} | sort -n | tail -n1)
      verdicts+=("fresh install of $n files: $(ratio "$v" "$c") of curl --parallel-max 16 (at most 1.0×): $(verdict "$v" "$c" 1.0);\
 largest peak RSS $p MiB (at most 96 MiB at 200k files)")
      ;;
    loopback/*) verdicts+=("loopback install: $(ratio "$v" "$(med "$key/curl --parallel-max 8")") of curl --parallel-max 8 (at most 1.0×): $(verdict "$v" "$(med "$key/curl --parallel-max 8")" 1.0)") ;;
    rtt/*) verdicts+=("${key#rtt/} ms: $(ratio "$v" "$(med "$key/curl --parallel-max 16")") of curl --parallel-max 16 (at most 1.0×): $(verdict "$v" "$(med "$key/curl --parallel-max 16")" 1.0)") ;;
    h2/*) verdicts+=("HTTPS + HTTP/2 at ${key#h2/} ms: $(ratio "$v" "$(med "$key/curl, HTTP/1.1 ×16")") of curl over 16 HTTP/1.1 connections (at most 1.0×): $(verdict "$v" "$(med "$key/curl, HTTP/1.1 ×16")" 1.0)") ;;
    fastload/*) verdicts+=("fast-load at ${key#fastload/} ms: $(ratio "$v" "$(med "$key/curl + unzip")") of curl + unzip (at most 0.5×): $(verdict "$v" "$(med "$key/curl + unzip")" 0.5)") ;;
  esac
done
echo
printf '%s\n' "${verdicts[@]}"
