#!/usr/bin/env bash
# Checks the tree first (the format of .clang-format, no unlisted file over 1 MiB), then
# builds veldan and runs every test: once in a Release build, then the release packages in a
# minimal Debian root (tests/package, on Linux), once against libc++ with clang
# (scripts/libcxx.sh, on Linux), then once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the tests that cross threads under ThreadSanitizer
# (scripts/tsan.sh). Any failure fails the run; with CI=true any warning in our code does too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The cheap checks of the tree, before anything is built.
bash scripts/format.sh --check
bash .ci/check-large-files

jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
# CI fails on any warning in our own code.
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi
leaks=1
if [ "$(uname -s)" = Darwin ]; then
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

# Release (-O3 -DNDEBUG), with debug information for the stacks of a failed test: the build that
# ships is the one that must compile without warnings and pass every test.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g" \
  -DVELDAN_WERROR=$werror
cmake --build build -j "$jobs"
run_ctest build

# The release packages (scripts/package.sh, made once) in a minimal Debian root: installed,
# run headless, over HTTPS, and the window's self-update with the real artifacts.
if [ "$(uname -s)" = Linux ] && [ "${VELDAN_SKIP_PACKAGE:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    bash scripts/package.sh
    bash tests/package/package_test.sh
  else
    echo "test: the package test needs root (chroot): left out; VELDAN_SKIP_PACKAGE=1 says so quietly" >&2
  fi
fi

# Once more against libc++, the standard library of macOS (on Linux; macOS builds use it anyway).
if [ "$(uname -s)" = Linux ] && [ "${VELDAN_SKIP_LIBCXX:-}" != 1 ]; then
  bash scripts/libcxx.sh
fi

if [ "${VELDAN_SKIP_SANITIZERS:-}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELDAN_SANITIZE=ON -DVELDAN_WERROR=$werror
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=$leaks:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest build-asan
  # The tests that cross threads, once more under ThreadSanitizer.
  bash scripts/tsan.sh
fi
echo "all tests passed"
