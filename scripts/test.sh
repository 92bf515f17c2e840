#!/usr/bin/env bash
# Builds veldan and runs every test: once in a normal build, on Linux once more built with
# clang against libc++ (scripts/libcxx.sh), then under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the tests that cross threads under ThreadSanitizer
# (scripts/tsan.sh). Any failure fails the run; in CI (CI=true) so does any compiler warning
# in our own code.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
# CI fails on any warning in our own code.
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi
cmake_extra=("-DVELDAN_WERROR=$werror")
leaks=1
if [ "$(uname -s)" = Darwin ]; then
  # Homebrew keeps curl and openssl@3 out of its prefix, and tcl-tk must win over the system's
  # Tcl/Tk 8.5.
  cmake_extra+=("-DCMAKE_PREFIX_PATH=$(brew --prefix tcl-tk);$(brew --prefix curl);$(brew --prefix openssl@3);$(brew --prefix)")
  # Apple's sanitizer runtime has no leak checker and stops every process that asks for it.
  leaks=0
fi

# Tests that show the window need an X display; start a virtual one when there is none.
run_ctest() {
  local dir=$1
  if [ "$(uname -s)" = Linux ] && [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1280x800x24" ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  else
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  fi
}

# ${a[@]+"${a[@]}"}: bash 3.2 (macOS) takes an empty array for an unset one under set -u.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${cmake_extra[@]+"${cmake_extra[@]}"}
cmake --build build -j "$jobs"
run_ctest build

# Once more against libc++, the standard library of macOS (on Linux; macOS builds use it anyway).
if [ "$(uname -s)" = Linux ] && [ "${VELDAN_SKIP_LIBCXX:-}" != 1 ]; then
  bash scripts/libcxx.sh
fi

if [ "${VELDAN_SKIP_SANITIZERS:-}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELDAN_SANITIZE=ON ${cmake_extra[@]+"${cmake_extra[@]}"}
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=$leaks:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest build-asan
  # The tests that cross threads, once more under ThreadSanitizer.
  bash scripts/tsan.sh
fi
echo "all tests passed"
