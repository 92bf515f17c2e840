# Sourced by the benchmark scripts.
#
# die <message>: the message on standard error, named for the script, and exit 1.
die() {
  echo "$(basename "$0" .sh): $*" >&2
  exit 1
}

# What a benchmark leaves behind: on_exit (every benchmark's EXIT trap) ends the processes of
# pids and waits for them (they write their logs into the work directory until they are gone),
# removes the paths of scratch, and the work directory unless VELDAN_BENCH_KEEP=1.
pids=()
scratch=()
on_exit() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "${scratch[@]}"
  if [ "${VELDAN_BENCH_KEEP:-0}" != 1 ]; then rm -rf "$work"; fi
}
#
# make_tree <directory> <MiB> fills a new directory with a runtime-like tree of about that size. The JDK that javac belongs to is copied in (links
# followed), then a few files of 64 MiB (a runtime's lib/modules) up to a quarter of what is
# left, then synthetic files of sizes spread on a log scale from 256 B to 512 KiB, drawn from a
# fixed seed, up to the size. Prints what it copied.
make_tree() {
  local tree=$1 target_mib=$2 jdk left big i
  mkdir -p "$tree"
  if command -v javac >/dev/null; then
    jdk=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
    # Links that lead nowhere (an absent src.zip, say) are left out; those that remain after
    # the copy are removed, as a bundle holds files only.
    cp -rL "$jdk" "$tree/jdk" 2>/dev/null || true
    find "$tree/jdk" -type l -delete
    echo "tree: $jdk copied in ($(du -sm "$tree/jdk" | cut -f1) MiB)"
  else
    echo "tree: no JDK on this machine, synthetic files only"
  fi
  left=$(( target_mib * 1048576 - $(du -sb "$tree" | cut -f1) ))
  # A runtime's few large files (lib/modules of a JDK) and many small ones.
  big=$(( left / 4 / 67108864 ))
  for ((i = 0; i < big; i++)); do
    mkdir -p "$tree/big"
    head -c 67108864 /dev/urandom >"$tree/big/blob$i"
    left=$(( left - 67108864 ))
  done
  small_files "$tree/synth" "$left" 61
}

# small_files <directory> <bytes> <subdirectories>: random files of sizes 2^8 .. 2^19 bytes
# times 1 to 2, evenly spread on the exponent and drawn from a fixed seed, up to that many bytes,
# spread over that many subdirectories d0, d1, ...
small_files() {
  local dir=$1 left=$2 spread=$3 size d i=0
  RANDOM=42
  while ((left > 0)); do
    size=$(( 1 << (8 + RANDOM % 11) ))
    size=$(( size + RANDOM * size / 32768 ))
    ((size <= left)) || size=$left
    d=$dir/d$((i % spread))
    [ -d "$d" ] || mkdir -p "$d"
    head -c "$size" /dev/urandom >"$d/f$i.bin"
    left=$(( left - size ))
    i=$((i + 1))
  done
}

# first_line <file>: waits for a process to print its first line there, and prints it.
first_line() {
  local _
  for _ in $(seq 200); do
    [ -s "$1" ] && break
    sleep 0.05
  done
  head -n1 "$1"
}

# start_devserver <veldan-devserver> <publication directory> <work directory>: serves the
# publication on 127.0.0.1 in the background until the benchmark exits; sets devserver_pid, and
# base to its URL.
start_devserver() {
  local bin=$1 pub=$2 work=$3
  "$bin" --dir "$pub" >"$work/devserver.out" 2>"$work/devserver.log" &
  devserver_pid=$!
  pids+=("$devserver_pid")
  for _ in $(seq 100); do
    [ -s "$work/devserver.out" ] && break
    sleep 0.05
  done
  base=$(head -n1 "$work/devserver.out")
  [ -n "$base" ] || die "veldan-devserver did not start: $(cat "$work/devserver.log")"
}

# start_proxy <bench_delay_proxy> <port> <round trip ms> <file prefix>: a round trip of that
# many milliseconds in front of 127.0.0.1:<port> until the benchmark exits, its output and log in
# <prefix>.out and <prefix>.log; sets proxy_port to where it listens.
start_proxy() {
  "$1" 0 "$2" "$3" >"$4.out" 2>"$4.log" &
  pids+=($!)
  proxy_port=$(first_line "$4.out")
  [ -n "$proxy_port" ] || die "bench_delay_proxy did not start: $(cat "$4.log")"
}

# need_tools <tool>...: GNU time (every benchmark measures through it) and the tools named must
# be there; die names the first one missing.
need_tools() {
  local tool
  [ -x /usr/bin/time ] || die "needs GNU time at /usr/bin/time (Debian package time)"
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "needs $tool"
  done
}

# client_tree <directory> <files>: a new directory like a client's install: the JDK that javac
# belongs to (links followed), then small random files that do not deflate, like the jars and
# assets of a client (sizes 2^8 .. 2^18 bytes times 1 to 2, evenly spread on the exponent, from a
# fixed seed), in client/d0 .. d36, up to that many files in all.
client_tree() {
  local tree=$1 nfiles=$2 jdk have size d i
  mkdir -p "$tree"
  if command -v javac >/dev/null; then
    jdk=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
    # Links that lead nowhere (an absent src.zip, say) are left out; those that remain after
    # the copy are removed, as a bundle holds files only.
    cp -rL "$jdk" "$tree/jdk" 2>/dev/null || true
    find "$tree/jdk" -type l -delete
  fi
  have=$(find "$tree" -type f | wc -l)
  RANDOM=42
  for ((i = 0; i < nfiles - have; i++)); do
    size=$(( 1 << (8 + RANDOM % 11) ))
    size=$(( size + RANDOM * size / 32768 ))
    d=$tree/client/d$((i % 37))
    [ -d "$d" ] || mkdir -p "$d"
    head -c "$size" /dev/urandom >"$d/f$i.bin"
  done
}

# many_files <directory> <count> <min bytes> <max bytes>: a new directory of that many random
# files of sizes evenly spread between the two (from a fixed seed), 256 to a subdirectory
# (d0/f0.bin ...). Written by one perl process: a process per file would take minutes at 200k.
many_files() {
  perl -e '
    my ($dir, $count, $min, $max) = @ARGV;
    srand(42);
    open(my $rnd, "<:raw", "/dev/urandom") or die "/dev/urandom: $!";
    for my $i (0 .. $count - 1) {
      my $d = "$dir/d" . int($i / 256);
      if ($i % 256 == 0) { mkdir $d or die "$d: $!"; }
      my $size = $min + int(rand($max - $min + 1));
      read($rnd, my $buf, $size) == $size or die "/dev/urandom: short read";
      open(my $out, ">:raw", "$d/f$i.bin") or die "$d/f$i.bin: $!";
      print $out $buf;
      close($out) or die "$d/f$i.bin: $!";
    }' "$1" "$2" "$3" "$4"
}

# median, minmax: of the numbers on standard input, one a line; minmax prints lo-hi.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
minmax() { sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }

# proxy_connections <bench_delay_proxy log> <its lines before the run>: the connections the run
# opened through the proxy and the most open at once, as opened/most.
proxy_connections() {
  # Connections the client left open close with it: the log is complete once it has ended.
  sleep 0.2
  tail -n +$(($2 + 1)) "$1" | awk -F'open=' '/^accept/ { n++; if ($2 + 0 > m) m = $2 + 0 } END { printf "%d/%d", n, m }'
}
