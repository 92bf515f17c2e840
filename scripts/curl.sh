#!/usr/bin/env bash
# Builds the libcurl that the shipped launcher links: static, HTTP and HTTPS only, HTTP/2
# through nghttp2, OpenSSL, zlib; no LDAP, RTMP, SSH, Kerberos, IDN, other TLS libraries or
# compressors. The system's libcurl carries all of those and their libraries with it, and a
# player's machine has none of them.
#
#   scripts/curl.sh PREFIX
#
# installs it into PREFIX (lib/libcurl.a, include/curl/, lib/cmake/CURL/), once: a PREFIX that
# holds it already returns at once. A build finds it with -DCMAKE_PREFIX_PATH=PREFIX.
# On Debian the source is Debian's source package of the installed libcurl (its security fixes
# included), fetched through apt as scripts/libcxx.sh fetches fmt's; on macOS it is the source
# of Homebrew's curl formula, which Homebrew downloads and checks against its own digest.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=${1:?usage: scripts/curl.sh PREFIX}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
if [ -f "$prefix/lib/cmake/CURL/CURLConfig.cmake" ]; then exit 0; fi

deps=$prefix/.src
rm -rf "$deps"
mkdir -p "$deps"
src=$deps/curl
case "$(uname -s)" in
  Linux)
    bash scripts/setup.sh package
    source scripts/debian_source.sh
    debian_source libcurl4-openssl-dev "$src"
    rm -rf "$apt"
    ;;
  Darwin)
    brew fetch --build-from-source curl >/dev/null
    tarball=$(brew --cache --build-from-source curl)
    mkdir -p "$src"
    tar -xf "$tarball" -C "$src" --strip-components 1
    ;;
esac

jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
openssl=()
if [ "$(uname -s)" = Darwin ]; then
  openssl=(-DOPENSSL_ROOT_DIR="$(brew --prefix openssl@3)" -DCMAKE_PREFIX_PATH="$(brew --prefix libnghttp2)")
fi
cmake -S "$src" -B "$deps/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
  -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON -DCURL_ZLIB=ON \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON \
  -DCURL_DISABLE_LDAPS=ON -DUSE_LIBRTMP=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_USE_LIBPSL=OFF -DENABLE_UNIX_SOCKETS=OFF "${openssl[@]}" >/dev/null
cmake --build "$deps/build" -j "$jobs" --target install >/dev/null
rm -rf "$deps"
echo "curl: static libcurl in $prefix"
