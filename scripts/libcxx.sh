#!/usr/bin/env bash
# Builds veldan and its tests with clang 16 against libc++ (build-libcxx) and runs the tests.
# macOS builds against libc++, every other build on Debian against libstdc++: this is the
# check that the code compiles, links and behaves with the target's standard library.
#
# Debian's GoogleTest, fmt and cpp-httplib libraries are built for libstdc++ and cannot be
# linked here. So GoogleTest is built from Debian's own sources (/usr/src/googletest), fmt
# from Debian's source package of the installed version, and cpp-httplib is used from its
# whole header, taken from its source package (Debian installs it split into a header of
# declarations and a library). They land in build-libcxx/deps, made once.
#
# Every test runs, the window's under a virtual X display, as in scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(uname -s)" != Linux ]; then
  echo "libcxx: macOS builds against libc++ already; scripts/test.sh is the check there" >&2
  exit 0
fi
bash scripts/setup.sh libcxx

jobs=$(nproc)
build=build-libcxx
deps=$PWD/$build/deps
prefix=$deps/prefix
export CC=clang-16 CXX=clang++-16
# libc++'s own checks of its preconditions (indices, iterators) are on. CMake passes these
# flags to the link too.
cxxflags="-stdlib=libc++ -D_LIBCPP_ENABLE_ASSERTIONS=1"
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi

source scripts/debian_source.sh

# deps_build SOURCE NAME [CMAKE ARGS...]: builds and installs a library into the prefix.
deps_build() {
  local src=$1 name=$2
  shift 2
  cmake -S "$src" -B "$deps/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib "$@" >/dev/null
  cmake --build "$deps/$name" -j "$jobs" --target install >/dev/null
}

if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  deps_build /usr/src/googletest googletest -DBUILD_GMOCK=OFF
fi
if [ ! -f "$prefix/lib/cmake/fmt/fmt-config.cmake" ]; then
  debian_source libfmt-dev "$deps/fmt-src"
  deps_build "$deps/fmt-src" fmt -DFMT_DOC=OFF -DFMT_TEST=OFF
fi
httplib=$deps/cpp-httplib
whole_httplib_header "$httplib"
rm -rf "$apt" "$deps/fmt-src"

# No build type: without optimisation and debug information the build takes half the time,
# and what differs between the libraries shows all the same.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="$cxxflags" -DVELDAN_WERROR="$werror" \
  -Dfmt_DIR="$prefix/lib/cmake/fmt" -DGTest_DIR="$prefix/lib/cmake/GTest" -DHTTPLIB_INCLUDE_DIR="$httplib"
cmake --build "$build" -j "$jobs"

if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x800x24" ctest --test-dir "$build" --output-on-failure -j "$jobs"
else
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
fi
echo "libc++ build: all tests passed"
