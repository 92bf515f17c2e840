#!/usr/bin/env bash
# Builds veldan and its tests with clang 16 against libc++ (build-libcxx) and runs the tests.
# macOS builds against libc++, every other build on Debian against libstdc++: this is the
# check that the code compiles, links and behaves with the target's standard library.
#
# Debian's GoogleTest, fmt and cpp-httplib libraries are built for libstdc++ and cannot be
# linked here, so GoogleTest is built from Debian's own sources (/usr/src/googletest), fmt is
# used from its headers alone, and cpp-httplib from its whole header, taken from Debian's
# source package of the installed version (Debian installs it split into a declaration-only
# header and a library). All three land in build-libcxx/deps and are made once.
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
export CC=clang-16 CXX=clang++-16
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi

if [ ! -f "$deps/prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$deps/googletest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX="$deps/prefix" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
  cmake --build "$deps/googletest" -j "$jobs" --target install >/dev/null
fi

# The source package through apt with a source list and state of its own, in deps: the
# system's apt configuration stays as it is.
httplib=$deps/cpp-httplib
if [ ! -f "$httplib/httplib.h" ]; then
  version=$(dpkg-query -W -f='${source:Version}' libcpp-httplib-dev)
  apt=$deps/apt
  rm -rf "$apt" "$httplib"
  mkdir -p "$apt/sources" "$apt/lists/partial" "$apt/cache/archives/partial"
  for suite in bookworm bookworm-security; do
    root=debian
    if [ "$suite" = bookworm-security ]; then root=debian-security; fi
    printf 'Types: deb-src\nURIs: http://deb.debian.org/%s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n' \
      "$root" "$suite" >>"$apt/sources/debian.sources"
  done
  aptopts=(-q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/sources"
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User="$(id -un)")
  apt-get "${aptopts[@]}" update >/dev/null
  # The archive keeps only the newest source of a release: after a security update there is
  # no older one to have.
  (cd "$apt" && { apt-get "${aptopts[@]}" source --download-only "cpp-httplib=$version" ||
    apt-get "${aptopts[@]}" source --download-only cpp-httplib; } >/dev/null)
  dpkg-source --no-check -x "$(ls "$apt"/cpp-httplib_*.dsc)" "$apt/src" >/dev/null
  mkdir -p "$httplib"
  cp "$apt/src/httplib.h" "$httplib/"
  rm -rf "$apt"
fi

# No build type: without optimisation and debug information the build takes half the time,
# and what differs between the libraries shows all the same. libc++'s own checks of its
# preconditions (indices, iterators) are on.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS=-D_LIBCPP_ENABLE_ASSERTIONS=1 \
  -DVELDAN_LIBCXX=ON -DVELDAN_WERROR="$werror" -DCMAKE_PREFIX_PATH="$deps/prefix" -DHTTPLIB_INCLUDE_DIR="$httplib"
cmake --build "$build" -j "$jobs"

if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x800x24" ctest --test-dir "$build" --output-on-failure -j "$jobs"
else
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
fi
echo "libc++ build: all tests passed"
