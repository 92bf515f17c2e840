#!/usr/bin/env bash
# Installs what building and testing veldan needs: Debian packages through apt-get, or
# Homebrew formulae on macOS. Idempotent; returns at once when everything is there.
# "setup.sh fuzz" adds the compiler that the fuzz targets need (scripts/fuzz.sh), "setup.sh
# libcxx" the compiler and standard library of the libc++ build (scripts/libcxx.sh), "setup.sh
# tsan" what the ThreadSanitizer build needs to unpack cpp-httplib's sources (scripts/tsan.sh),
# "setup.sh package" what the release packages and their test need (scripts/package.sh),
# "setup.sh bench" the peers and tools of the benchmarks (bench/*.sh).
set -euo pipefail

debian_packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libzip-dev libcli11-dev libfmt-dev
  tcl-dev tk-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth x11-utils xdotool imagemagick zip unzip openssl curl strace time clang-format
)
brew_formulae=(cmake ninja pkg-config clang-format curl openssl@3 nlohmann-json libzip cli11 fmt tcl-tk googletest google-benchmark cpp-httplib)
if [ "${1:-}" = fuzz ]; then
  # clang 16 is the first that compiles std::expected of libstdc++ 12; libFuzzer comes with
  # its runtime package.
  debian_packages+=(clang-16 libclang-rt-16-dev)
  brew_formulae+=(llvm)
fi
if [ "${1:-}" = libcxx ]; then
  # The libc++ build (scripts/libcxx.sh): libc++ 16 has std::expected; GoogleTest is built
  # from its sources, and dpkg-source unpacks those of fmt and cpp-httplib.
  debian_packages+=(clang-16 libc++-16-dev libc++abi-16-dev googletest dpkg-dev)
fi
if [ "${1:-}" = tsan ]; then
  debian_packages+=(dpkg-dev)
fi
if [ "${1:-}" = package ]; then
  # The release packages (scripts/package.sh): the shipped libcurl is built from Debian's source
  # package (scripts/curl.sh); the packages' test makes a minimal Debian root to run them in, with
  # a TLS front in python3 for its HTTPS case.
  debian_packages+=(dpkg-dev libnghttp2-dev zlib1g-dev mmdebstrap python3)
  brew_formulae+=(libnghttp2)
fi
if [ "${1:-}" = bench ]; then
  # rsync is the delta-transfer peer of bench/delta_bench.sh; jq reads the manifests; nginx
  # serves the scale series of bench/scale_bench.sh (HTTP/1.1 and HTTPS + HTTP/2).
  debian_packages+=(rsync jq nginx)
  brew_formulae+=(rsync jq nginx)
fi

case "$(uname -s)" in
  Darwin)
    command -v brew >/dev/null || { echo "setup: Homebrew is required (https://brew.sh)" >&2; exit 1; }
    missing=()
    for f in "${brew_formulae[@]}"; do brew list --formula "$f" >/dev/null 2>&1 || missing+=("$f"); done
    if ((${#missing[@]})); then brew install "${missing[@]}"; fi
    ;;
  Linux)
    missing=()
    for p in "${debian_packages[@]}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if ((${#missing[@]})); then
      sudo=""
      if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
      export DEBIAN_FRONTEND=noninteractive
      echo "setup: installing ${missing[*]}"
      $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" ||
        { $sudo apt-get update -q && $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; }
    fi
    ;;
  *)
    echo "setup: unsupported system $(uname -s)" >&2
    exit 1
    ;;
esac
