#!/usr/bin/env bash
# Builds veldan under ThreadSanitizer (build-tsan) and runs the tests whose code crosses
# threads: the channels between tasks, the telemetry sender and its worker, the updater (the
# progress state read by another thread, hashing ahead), the HTTP client, the window with its
# ticker under Xvfb, and the end-to-end runs, whose launcher is built the same way (window
# mode runs the sequence on its own task), and the manifest decoding cut into ranges. A race
# report fails the test that made it.
#
# The tests' servers are cpp-httplib's, built here from its whole header so that the race
# checks see its threads' work too: Debian's library of it is built without them, and the
# checker then takes its hand-offs between threads for races.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh tsan

jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi
modules=(chans telemetry updater httpx gui e2e manifest)

httplib=()
if [ "$(uname -s)" = Linux ]; then
  deps=$PWD/build-tsan/deps
  source scripts/debian_source.sh
  whole_httplib_header "$deps/cpp-httplib"
  httplib=(-DHTTPLIB_INCLUDE_DIR="$deps/cpp-httplib")
fi

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDAN_TSAN=ON -DVELDAN_WERROR=$werror "${httplib[@]}"
cmake --build build-tsan -j "$jobs" --target "${modules[@]/#/test_}"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
labels="^($(IFS='|'; echo "${modules[*]}"))\$"
if [ "$(uname -s)" = Linux ] && [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x800x24" ctest --test-dir build-tsan -L "$labels" --output-on-failure -j "$jobs"
else
  ctest --test-dir build-tsan -L "$labels" --output-on-failure -j "$jobs"
fi
echo "no data races found"
