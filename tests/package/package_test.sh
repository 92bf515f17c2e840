#!/usr/bin/env bash
# The Linux release packages on a system that has none of the build's libraries: a minimal
# Debian root (mmdebstrap --variant=minbase, cached in ~/.cache/veldan after its first run)
# into which each package of dist/ is unpacked. From inside it (chroot, with /tmp shared, so
# that every path below is the same inside and out), against veldan-devserver on 127.0.0.1:
#
#   1. ldd of each packaged launcher finds every library; the headless one loads no X11,
#      Tcl or Tk library;
#   2. each launcher, headless, installs the runtime and the game and starts the game;
#   3. over HTTPS (a TLS front with a test CA before the devserver): refused with a certificate
#      error while the root's system store lacks the CA, installed once it holds it, and with
#      SSL_CERT_FILE naming the CA;
#   4. the self-update with the real artifacts: the window package of this version, under a
#      virtual X display, offered the bundle archive of the next version made by
#      scripts/package.sh, replaces itself, starts again as the next version from the
#      package's own tree and starts the game.
#
# Run after scripts/package.sh (scripts/test.sh runs both). Needs root (chroot, mounts).
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(uname -s)" != Linux ]; then
  echo "package test: Linux packages only" >&2
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "package test: needs root for chroot and its mounts (VELDAN_SKIP_PACKAGE=1 leaves it out)" >&2
  exit 1
fi
build="build-package"
version=$(sed -n 's/^VELDAN_APP_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
title=$(sed -n 's/^VELDAN_APP_TITLE:[A-Z]*=//p' "$build/CMakeCache.txt")
project=$(sed -n 's/^VELDAN_APP_PROJECT:[A-Z]*=//p' "$build/CMakeCache.txt")
next=${VELDAN_PACKAGE_NEXT_VERSION:-0017-1}
case "$(uname -m)" in x86_64 | amd64) arch=amd64 ;; arm64 | aarch64) arch=arm64 ;; *) arch=$(uname -m) ;; esac
name=veldan-$version-linux-$arch
for f in "dist/$name.tar.gz" "dist/$name-headless.tar.gz"; do
  [ -f "$f" ] || { echo "package test: $f is missing: run scripts/package.sh first" >&2; exit 1; }
done

# ---- the root ---------------------------------------------------------------------------------
cache=${XDG_CACHE_HOME:-$HOME/.cache}/veldan
# Besides the certificates, fontconfig's configuration and one font family, as every desktop
# has them: files, no libraries. Without them Tk has no font to draw the window with.
rootfs=$cache/bookworm-minbase-fonts.tar
if [ ! -s "$rootfs" ]; then
  mkdir -p "$cache"
  echo "package test: making the minimal Debian root (once) in $rootfs"
  mmdebstrap --quiet --format=tar --variant=minbase --include=ca-certificates,fontconfig-config,fonts-dejavu-core bookworm "$rootfs.part" http://deb.debian.org/debian
  mv "$rootfs.part" "$rootfs"
fi

work=$(mktemp -d /tmp/veldan-package.XXXXXX)
root=$work/root
pids=()
cleanup() {
  for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2>/dev/null || true; done
  for m in tmp dev proc; do umount -l "$root/$m" 2>/dev/null || true; done
  # Only once nothing is mounted there any more.
  if ! grep -q " $root/" /proc/mounts; then rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$root"
tar -xf "$rootfs" -C "$root"
mount --bind /tmp "$root/tmp"
mount --bind /dev "$root/dev"
mount -t proc proc "$root/proc"
# in_root CMD...: runs CMD in the root with a plain environment, for two minutes at most.
in_root() {
  timeout 120 env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/home" LANG=C.UTF-8 ${extra_env[@]+"${extra_env[@]}"} \
    chroot "$root" "$@"
}
extra_env=()
mkdir -p "$work/home"
for pkg in "$name" "$name-headless"; do tar -xzf "dist/$pkg.tar.gz" -C "$work"; done

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# ---- 1. the libraries -------------------------------------------------------------------------
for pkg in "$name" "$name-headless"; do
  libs=$(in_root ldd "$work/$pkg/bin/veldan")
  if grep -q "not found" <<<"$libs"; then fail "$pkg: ldd finds not every library:"$'\n'"$libs"; else pass "$pkg: ldd finds every library"; fi
  outside=$(grep "=>" <<<"$libs" | grep -vE "=> $work/$pkg/(bin/\.\./)?lib/" | awk '{ print $1 }' | tr '\n' ' ')
  echo "   from the system: $outside"
done
if grep -qiE "libX|libxcb|libtcl|libtk" <<<"$(in_root ldd "$work/$name-headless/bin/veldan")"; then
  fail "the headless package loads an X11, Tcl or Tk library"
else
  pass "the headless package loads no X11, Tcl or Tk library"
fi

# ---- the publication and its server -----------------------------------------------------------
pub=$work/pub
mkdir -p "$pub" "$work/src/jre/bin" "$work/src/client/tessik/lib" "$work/src/server/tessik-server/lib"
# The stand-in Java VM records how it was started: the record's presence is the game's start.
cat >"$work/src/jre/bin/java" <<'SH'
#!/bin/sh
{
  echo "cwd=$(pwd)"
  for a in "$@"; do echo "arg=$a"; done
} > java-record.txt
SH
chmod 0755 "$work/src/jre/bin/java"
echo "client jar" >"$work/src/client/tessik/lib/game.jar"
echo "server jar" >"$work/src/server/tessik-server/lib/server.jar"
channels() {
  cat <<JSON
{
  "default": "live",
  "channels": {
    "live": {
      "updater": "$1/bundles", "java": 17, "client": "game/client", "server": "game/server",
      "environment": "live", "client_main_class": "game.Main", "server_main_class": "game.ServerMain",
      "client_java_args": [], "server_java_args": []
    }
  }
}
JSON
}
channels "{{base}}" >"$work/channels.json"
publish() { "$build/veldan-publish" --quiet --out "$pub" --relative-urls "$@"; }
publish --source "$work/src/jre" --bundle "quorin/jre-17-linux-$arch" --version 17 --code jre
publish --source "$work/src/client" --bundle game/client --version 1.0 --code client
publish --source "$work/src/server" --bundle game/server --version 1.0 --code server

# serve VAR LOG ARGS...: starts veldan-devserver and sets VAR to its URL. Not in a command
# substitution: its subshell would keep the server's process id from the clean-up.
serve() {
  local var=$1 log=$2
  shift 2
  "$build/veldan-devserver" --dir "$pub" --port 0 "$@" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$log" ] && break; sleep 0.05; done
  printf -v "$var" '%s' "$(head -n 1 "$log")"
}
serve url "$work/devserver.log" --channels "$work/channels.json"

# wait_record BASE: waits (bounded) for the stand-in VM's record under BASE.
wait_record() {
  for _ in $(seq 200); do [ -s "$1/java-record.txt" ] && return 0; sleep 0.05; done
  return 1
}

# ---- 2. the headless runs ---------------------------------------------------------------------
# The window package with --no-gui as a player without a display; the server package as a server.
run_headless() {
  local pkg=$1 base=$2
  shift 2
  in_root "$work/$pkg/bin/veldan" --api-url "$url" --base-path "$base" --no-update "$@" >"$base.log" 2>&1
}
for row in "$name:--no-gui:game.Main" "$name-headless:--server=token-1:game.ServerMain"; do
  IFS=: read -r pkg mode main <<<"$row"
  base=$work/base-$pkg
  if run_headless "$pkg" "$base" "$mode" && wait_record "$base" &&
    grep -qx "arg=$main" "$base/java-record.txt" && [ -x "$base/quorin/jre-17-linux-$arch/bin/java" ]; then
    pass "$pkg $mode: the runtime and the game installed, the game started"
  else
    fail "$pkg $mode did not install and start the game:"$'\n'"$(cat "$base.log")"
  fi
done

# ---- 3. HTTPS with the root's system store ----------------------------------------------------
# A test CA and a server certificate for 127.0.0.1, and a TLS front that hands every connection
# on to a devserver whose catalogue names the front's address.
tls=$work/tls
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=veldan package test CA" \
  -keyout "$tls/ca.key" -out "$tls/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
  -extfile <(printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n') -out "$tls/server.crt" 2>/dev/null
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
https_url=https://127.0.0.1:$port
channels "$https_url" >"$work/channels-https.json"
serve backend "$work/devserver-https.log" --channels "$work/channels-https.json"
python3 tests/package/tls_front.py "$tls/server.crt" "$tls/server.key" "$port" "${backend#http://}" >"$tls/front.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s "$tls/front.log" ] && break; sleep 0.05; done
run_https() {
  in_root "$work/$name-headless/bin/veldan" --api-url "$https_url" --base-path "$1" --no-update --server token-2 >"$1.log" 2>&1
}
if run_https "$work/base-https-untrusted"; then
  fail "HTTPS without the test CA in the system store succeeded"
elif grep -qiE "certificate|SSL" "$work/base-https-untrusted.log"; then
  pass "HTTPS without the test CA: refused with a certificate error"
else
  fail "HTTPS without the test CA failed without a certificate error:"$'\n'"$(cat "$work/base-https-untrusted.log")"
fi
# SSL_CERT_FILE naming the CA instead of the system store.
extra_env=(SSL_CERT_FILE="$tls/ca.crt")
if run_https "$work/base-https-cert-file" && wait_record "$work/base-https-cert-file"; then
  pass "HTTPS with SSL_CERT_FILE naming the test CA: installed and started"
else
  fail "HTTPS with SSL_CERT_FILE naming the test CA:"$'\n'"$(cat "$work/base-https-cert-file.log")"
fi
extra_env=()
cp "$tls/ca.crt" "$root/usr/local/share/ca-certificates/veldan-package-test.crt"
in_root update-ca-certificates >/dev/null 2>&1
if run_https "$work/base-https" && wait_record "$work/base-https"; then
  pass "HTTPS with the test CA in the system store: installed and started"
else
  fail "HTTPS with the test CA in the system store:"$'\n'"$(cat "$work/base-https.log")"
fi

# ---- 4. the self-update with the real artifacts -----------------------------------------------
# Bundle archives of the next version, made as a release makes them; the build dirs return to
# this version afterwards, so that a later scripts/package.sh makes this version again.
restore() {
  cmake -S . -B "$build" -DVELDAN_APP_VERSION="$version" >/dev/null
  cmake -S . -B "$build-headless" -DVELDAN_APP_VERSION="$version" >/dev/null
}
next_dist=$work/dist-next
if ! VELDAN_DIST="$next_dist" bash scripts/package.sh -DVELDAN_APP_VERSION="$next" >"$work/package-next.log" 2>&1; then
  restore
  fail "scripts/package.sh for $next:"$'\n'"$(tail -n 30 "$work/package-next.log")"
  exit 1
fi
restore
publish --source "$next_dist/veldan-$next-linux-$arch-bundle" --bundle "$project/veldan-linux" --version "$next" --code veldan

display=$(for n in $(seq 90 199); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { echo "$n"; break; }; done)
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.05; done
installed=$work/installed
cp -a "$work/$name" "$installed"
base=$work/base-update
extra_env=(DISPLAY=":$display")
in_root "$installed/bin/veldan" --api-url "$url" --base-path "$base" --argument after-update >"$base.log" 2>&1 &
launcher=$!
# The player accepts the update: Return in the confirmation dialog.
answered=0
for _ in $(seq 300); do
  # Tk's message boxes are toplevels of class __tk__messagebox; the title tells which one it is.
  win=""
  for id in $(DISPLAY=":$display" timeout 10 xdotool search --classname __tk__messagebox 2>/dev/null); do
    if [ "$(DISPLAY=":$display" timeout 10 xdotool getwindowname "$id" 2>/dev/null)" = "Обновление лаунчера" ]; then win=$id; fi
  done
  if [ -n "$win" ]; then
    DISPLAY=":$display" timeout 10 xdotool windowfocus --sync "$win"
    DISPLAY=":$display" timeout 10 xdotool key --clearmodifiers Return
    answered=1
    break
  fi
  sleep 0.1
done
status=0
wait "$launcher" || status=$?
extra_env=()
unzip -p "$next_dist/veldan-$next-linux-$arch-bundle/veldan.zip" "$title.app/Contents/MacOS/veldan" >"$work/next-bin"
if [ "$answered" != 1 ]; then
  fail "self-update: the confirmation dialog never showed:"$'\n'"$(cat "$base.log")"
elif [ "$status" != 0 ] || ! wait_record "$base"; then
  fail "self-update: the game did not start (status $status):"$'\n'"$(cat "$base.log")"
elif ! grep -qx "arg=-Dveldan.version=$next" "$base/java-record.txt" ||
  ! grep -qx "arg=-Dveldan.argument=after-update" "$base/java-record.txt"; then
  fail "self-update: the game was not started by $next with the same arguments:"$'\n'"$(cat "$base/java-record.txt")"$'\n'"$(cat "$base.log")"
elif ! cmp -s "$installed/bin/veldan" "$work/next-bin"; then
  fail "self-update: $installed/bin/veldan is not the next version's executable"
else
  pass "self-update: $version replaced itself by $next in its own tree, which started the game"
fi

if [ "$failures" -ne 0 ]; then
  echo "package test: $failures failed" >&2
  exit 1
fi
echo "package test: all passed"
