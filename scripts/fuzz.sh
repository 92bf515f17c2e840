#!/usr/bin/env bash
# Fuzzes the launcher's decoders and its archive unpacking with libFuzzer (ASan+UBSan), each
# target for a bounded time:
#
#   scripts/fuzz.sh [-t SECONDS] [TARGET...]     (default: 60 s each, every target)
#
# Targets: selector catalogue channel_file manifest major_version unzip signature (fuzz/targets.hpp).
# The seeds in fuzz/corpus/<target> are read; what the fuzzer learns goes to
# build-fuzz/corpus/<target> and is reused by the next run. An input that crashes a target or
# breaks one of its checks is kept in build-fuzz/findings/<target>/; copy it to
# fuzz/regressions/<target>/ once mended, and test_fuzz replays it in every test run.
# Exit status 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
while getopts "t:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    *) echo "usage: scripts/fuzz.sh [-t SECONDS] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(selector catalogue channel_file manifest major_version unzip signature)
fi

bash scripts/setup.sh fuzz

cc="" cxx=""
if [ "$(uname -s)" = Darwin ]; then
  llvm=$(brew --prefix llvm)
  cc=$llvm/bin/clang cxx=$llvm/bin/clang++
else
  for v in 20 19 18 17 16; do
    if command -v "clang++-$v" >/dev/null; then cc=clang-$v cxx=clang++-$v; break; fi
  done
fi
if [ -z "$cxx" ]; then
  echo "fuzz: no clang 16 or later found" >&2
  exit 1
fi

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDAN_FUZZ=ON -DVELDAN_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz-}"

# The sandboxes of the writing targets live here, not in the system's temporary directory.
export TMPDIR=$PWD/$build/tmp
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for s in "$(dirname "$(command -v "$cxx")")/llvm-symbolizer" "$(command -v llvm-symbolizer || true)"; do
  if [ -x "$s" ]; then export ASAN_SYMBOLIZER_PATH=$s; break; fi
done

found=0
summary=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  dict=()
  case $t in catalogue | channel_file | manifest | signature) dict=(-dict=fuzz/json.dict) ;; esac
  log=$build/findings/$t.log
  echo "fuzz: $t for ${seconds}s"
  status=0
  start=$SECONDS
  "$build/fuzz/fuzz-$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 ${dict[@]+"${dict[@]}"} \
    -artifact_prefix="$build/findings/$t/" "$build/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  crashes=$(find "$build/findings/$t" -type f | wc -l | tr -d ' ')
  summary+=("$(printf '%-14s %12s runs %6s/s %5ss %3s findings' "$t" "${runs:-?}" "${rate:-?}" "$((SECONDS - start))" "$crashes")")
  if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    found=1
    echo "fuzz: $t found something (status $status); see $log and $build/findings/$t/" >&2
    tail -n 30 "$log" >&2
  fi
done
rm -rf "$TMPDIR"

printf '%s\n' "${summary[@]}"
exit "$found"
