#!/usr/bin/env bash
# Builds the release packages of the launcher into dist/:
#
#   Linux  veldan-<version>-linux-<arch>.tar.gz           the launcher with its window
#          veldan-<version>-linux-<arch>-headless.tar.gz  for servers: no Tk, no X11
#          veldan-<version>-linux-<arch>-bundle/veldan.zip  the launcher's own bundle archive
#   macOS  <appTitle>-<version>.dmg                        the application in a disk image
#          <appTitle>-<version>-darwin-<arch>-bundle/veldan.zip  the launcher's own bundle archive
#
# A bundle archive's folder is what `veldan-publish --source` takes. Each tarball unpacks into
# one folder veldan-<version>-linux-<arch>[-headless]/ with bin/veldan and lib/.
#
#   scripts/package.sh [CMAKE ARGS...]
#
# Arguments go to the configure step, e.g. -DVELDAN_APP_VERSION=0017-1 -DVELDAN_TRUSTED_KEYS=...
# VELDAN_DIST names another folder than dist/. The Release builds stay in build-package (with the window) and build-package-headless; the
# libcurl that they link (scripts/curl.sh) in build-package/curl, made once.
#
# On macOS, the operator's environment decides what is signed and notarised:
#   VELDAN_SIGN_IDENTITY    a "Developer ID Application: ..." identity in the keychain: the
#                           application and the disk image are signed with it and the hardened
#                           runtime; without it they keep the build's ad-hoc signature.
#   VELDAN_NOTARY_PROFILE   a notarytool keychain profile (xcrun notarytool store-credentials):
#                           the disk image is notarised and the ticket stapled to it and to the
#                           application. Needs VELDAN_SIGN_IDENTITY.
set -euo pipefail
cd "$(dirname "$0")/.."

os=$(uname -s)
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
case "$(uname -m)" in x86_64 | amd64) arch=amd64 ;; arm64 | aarch64) arch=arm64 ;; *) arch=$(uname -m) ;; esac
build="build-package"
mkdir -p "${VELDAN_DIST:-dist}"
dist=$(cd "${VELDAN_DIST:-dist}" && pwd)

bash scripts/setup.sh package
bash scripts/curl.sh "$build/curl"
curl_prefix=(-DCMAKE_PREFIX_PATH="$PWD/$build/curl")

# As in scripts/test.sh: CI fails on any warning in our own code.
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi
# configure DIR ARGS...: a Release build of the launcher alone.
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDAN_BUILD_TESTS=OFF -DVELDAN_WERROR="$werror" \
    "${curl_prefix[@]}" "$@" >/dev/null
}
# stage DIR DEST: installs the launcher component of DIR, stripped, into the empty folder DEST.
stage() {
  rm -rf "$2"
  cmake --install "$1" --component launcher --prefix "$2" --strip >/dev/null
}

configure "$build" "$@"
version=$(sed -n 's/^VELDAN_APP_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
title=$(sed -n 's/^VELDAN_APP_TITLE:[A-Z]*=//p' "$build/CMakeCache.txt")
cmake --build "$build" -j "$jobs"

if [ "$os" = Linux ]; then
  name=veldan-$version-linux-$arch
  staging=$PWD/$build/staging
  rm -rf "$staging"
  mkdir -p "$staging"
  stage "$build" "$staging/$name"

  configure "$build-headless" -DVELDAN_WINDOW=OFF "$@"
  cmake --build "$build-headless" -j "$jobs" --target veldan
  stage "$build-headless" "$staging/$name-headless"

  for pkg in "$name" "$name-headless"; do
    tar -C "$staging" --owner=0 --group=0 --numeric-owner -czf "$dist/$pkg.tar.gz" "$pkg"
    echo "package: dist/$pkg.tar.gz ($(du -sh "$staging/$pkg" | cut -f1) unpacked)"
  done

  # The launcher's own bundle: on Linux the self-update takes the one executable under
  # Contents/MacOS/ out of the archive and puts it in place of bin/veldan; lib/ stays as
  # installed, so an update is built against the same libraries (the same build host).
  app=$staging/app/$title.app
  mkdir -p "$app/Contents/MacOS"
  cp "$staging/$name/bin/veldan" "$app/Contents/MacOS/veldan"
  rm -rf "$dist/$name-bundle"
  mkdir -p "$dist/$name-bundle"
  (cd "$staging/app" && zip -qry "$dist/$name-bundle/veldan.zip" "$title.app")
  echo "package: dist/$name-bundle/veldan.zip (publish it with veldan-publish --source dist/$name-bundle)"
  exit 0
fi

# ---- macOS ------------------------------------------------------------------------------------
staging=$PWD/$build/staging
stage "$build" "$staging"
app=$staging/$title.app
identity=${VELDAN_SIGN_IDENTITY:-}
if [ -n "$identity" ]; then
  # Inside out: every library first, then the application that seals them.
  find "$app/Contents/Frameworks" -type f -name '*.dylib' -print0 |
    xargs -0 codesign --force --timestamp --options runtime --sign "$identity"
  codesign --force --timestamp --options runtime --sign "$identity" "$app"
  codesign --verify --strict --deep "$app"
else
  echo "package: VELDAN_SIGN_IDENTITY is not set: the application keeps its ad-hoc signature and is not notarised"
fi

dmg=$dist/$title-$version.dmg
volume=$build/dmg
rm -rf "$volume" "$dmg"
mkdir -p "$volume"
ditto "$app" "$volume/$title.app"
ln -s /Applications "$volume/Applications"
hdiutil create -quiet -volname "$title" -srcfolder "$volume" -fs HFS+ -format UDZO "$dmg"
if [ -n "$identity" ]; then
  codesign --force --timestamp --sign "$identity" "$dmg"
  if [ -n "${VELDAN_NOTARY_PROFILE:-}" ]; then
    xcrun notarytool submit "$dmg" --keychain-profile "$VELDAN_NOTARY_PROFILE" --wait
    xcrun stapler staple "$dmg"
    # The disk image's notarisation covers the application inside it too.
    xcrun stapler staple "$app"
  else
    echo "package: VELDAN_NOTARY_PROFILE is not set: signed, not notarised"
  fi
fi
echo "package: $dmg"

bundle=$dist/$title-$version-darwin-$arch-bundle
rm -rf "$bundle"
mkdir -p "$bundle"
# -y keeps the links inside the application as links.
(cd "$staging" && zip -qry "$bundle/veldan.zip" "$title.app")
echo "package: $bundle/veldan.zip (publish it with veldan-publish --source $bundle)"
