#!/usr/bin/env bash
# The launcher's main job, end to end, on this machine alone: publishes a small demo channel
# (a Java runtime and a game client), signed with a throwaway key, serves it with
# veldan-devserver on 127.0.0.1, and runs a veldan that trusts that key against it twice: a
# fresh installation, then a verify pass that downloads nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDAN_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j "$jobs" --target veldan-publish veldan-devserver

# The demo's signing key, made once and kept beside the demo's files: the launcher is built to
# trust it (keygen prints the public key last, in the form VELDAN_TRUSTED_KEYS takes).
key=$root/out/demo-signing-key.pem
if [ ! -s "$key" ] || [ ! -s "$key.pub" ]; then
  mkdir -p "$root/out"
  rm -f "$key" "$key.pub"
  ./build-demo/veldan-publish keygen "$key" | tail -n 1 > "$key.pub"
fi
trusted=$(cat "$key.pub")
cmake -S . -B build-demo -DVELDAN_TRUSTED_KEYS="$trusted" >/dev/null
cmake --build build-demo -j "$jobs" --target veldan

demo=$root/out/demo
rm -rf "$demo"
mkdir -p "$demo/src" "$demo/pub"
os=$(uname -s | tr '[:upper:]' '[:lower:]')
case "$(uname -m)" in x86_64|amd64) arch=amd64 ;; arm64|aarch64) arch=arm64 ;; *) arch=$(uname -m) ;; esac

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# ---- the demo trees ---------------------------------------------------------------------------
java_major=17
client=$demo/src/client
mkdir -p "$client/tessik/lib" "$client/assets"
echo "Welcome to the demo world." > "$client/assets/motd.txt"
if command -v javac >/dev/null && command -v jlink >/dev/null && command -v jar >/dev/null; then
  java_major=$(javac -version 2>&1 | sed -E 's/^javac ([0-9]+).*/\1/')
  say "Building a Java $java_major runtime with jlink and a tiny game"
  jlink --add-modules java.base --strip-debug --no-man-pages --no-header-files --output "$demo/src/jre"
  mkdir -p "$demo/src/game/demo"
  cat > "$demo/src/game/demo/Main.java" <<'JAVA'
package demo;

import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.TreeMap;

public class Main {
  public static void main(String[] args) throws Exception {
    TreeMap<String, String> props = new TreeMap<>();
    for (String k : System.getProperties().stringPropertyNames()) {
      if (k.startsWith("tessik.") || k.startsWith("veldan.")) props.put(k, System.getProperty(k));
    }
    try (PrintStream out = new PrintStream(Files.newOutputStream(Path.of("demo-game.txt")))) {
      out.println("The demo game ran with java " + System.getProperty("java.version") + " in " + Path.of("").toAbsolutePath());
      props.forEach((k, v) -> out.println("  " + k + " = " + v));
    }
  }
}
JAVA
  javac -d "$demo/src/game/classes" "$demo/src/game/demo/Main.java"
  jar --create --file "$client/tessik/lib/demo.jar" -C "$demo/src/game/classes" .
else
  say "No JDK here: a stand-in runtime whose bin/java is a script"
  mkdir -p "$demo/src/jre/bin"
  cat > "$demo/src/jre/bin/java" <<'SH'
#!/bin/sh
{
  echo "The stand-in java ran in $(pwd) with:"
  for a in "$@"; do echo "  $a"; done
} > demo-game.txt
SH
  echo "stand-in game" > "$client/tessik/lib/demo.jar"
fi
jre_bundle=quorin/jre-$java_major-$os-$arch
echo "demo launcher bundle" > "$demo/src/launcher.txt"
mkdir -p "$demo/src/launcher" && mv "$demo/src/launcher.txt" "$demo/src/launcher/"

# ---- serve and publish ----------------------------------------------------------------------
cat > "$demo/channels.json" <<JSON
{
  "default": "demo",
  "channels": {
    "demo": {
      "updater": "{{base}}/bundles",
      "java": $java_major,
      "client": "demo/client",
      "server": "demo/server",
      "environment": "demo",
      "client_main_class": "demo.Main",
      "server_main_class": "demo.Main",
      "client_java_args": ["-Xmx256m"],
      "server_java_args": []
    }
  }
}
JSON
./build-demo/veldan-devserver --dir "$demo/pub" --channels "$demo/channels.json" --port 0 --sign-key "$key" \
  > "$demo/devserver.log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$demo/devserver.log" ] && break; sleep 0.05; done
url=$(head -n 1 "$demo/devserver.log")
say "Dev server at $url, the catalogue signed by $trusted"

publish() { ./build-demo/veldan-publish --quiet --out "$demo/pub" --base-url "$url" --sign-key "$key" "$@"; }
publish --source "$demo/src/jre" --bundle "$jre_bundle" --version "$java_major" --name "Java $java_major" --code jre
publish --source "$client" --bundle demo/client --version 1.0 --name "Demo client" --code client --fast-load
# The launcher's own bundle at the running version: no self-update in the demo.
version=$(sed -n 's/^VELDAN_APP_VERSION:[A-Z]*=//p' build-demo/CMakeCache.txt)
publish --source "$demo/src/launcher" --bundle "orkam/veldan-$os" --version "$version" --code veldan

# ---- run --------------------------------------------------------------------------------------
gui=(--no-gui)
if [ -n "${DISPLAY:-}" ] || [ "$(uname -s)" = Darwin ]; then gui=(); fi
# ${a[@]+"${a[@]}"}: bash 3.2 (macOS) takes an empty array for an unset one under set -u.
run() {
  ./build-demo/veldan --api-url "$url" --base-path "$demo/base" ${gui[@]+"${gui[@]}"}
}

say "First run: a fresh installation"
run | tee "$demo/run1.log"
for _ in $(seq 200); do [ -s "$demo/base/demo-game.txt" ] && break; sleep 0.05; done
say "What the game printed"
cat "$demo/base/demo-game.txt"
say "The signatures the launcher checked"
grep "Signature accepted" "$demo/run1.log" || true
say "The installed tree (two levels)"
(cd "$demo/base" && find . -maxdepth 3 | sort | head -n 40)

say "Second run: the verify pass"
rm -f "$demo/base/demo-game.txt"
run | tee "$demo/run2.log"
for _ in $(seq 200); do [ -s "$demo/base/demo-game.txt" ] && break; sleep 0.05; done
downloads=$(grep -cE "Downloading new file|re-downloading" "$demo/run2.log" || true)
verified=$(grep -c "File seems to be OK" "$demo/run2.log" || true)
echo "verified $verified files, downloaded $downloads"

sleep 0.3
say "Telemetry received by the dev server"
grep -vE "^(GET|POST|HEAD) " "$demo/devserver.log" | tail -n +2
signatures=$(grep -c "Signature accepted" "$demo/run1.log" || true)
[ -s "$demo/base/demo-game.txt" ] && [ "$downloads" = 0 ] && [ "$signatures" = 4 ]
say "Demo done: the game started twice from a signed channel, the second run downloaded nothing"
