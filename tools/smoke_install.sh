#!/usr/bin/env bash
# tools/smoke_install.sh BUILD_DIR PORT: one end-to-end install on this machine, for CI
# on macOS: a sample app published into a bucket served by nginx on 127.0.0.1:PORT, the
# installer of BUILD_DIR (configured for that bucket and a scratch install root) run
# offscreen; passes when it installs, launches and exits 0. Stops what it started.
set -euo pipefail
build=$(cd "$1" && pwd) port=$2
src=$(cd "$(dirname "$0")/.." && pwd)
work=$build/smoke
rm -rf "$work"
mkdir -p "$work/bucket" "$work/home"
nginx_pid=""
trap '[ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; true' EXIT
bash "$src/tests/support/make_pki.sh" "$build/pki"
app=$work/sample/Corvane.app
mkdir -p "$app/Contents/MacOS"
# A whole app as LaunchServices expects one: a compiled program and a full Info.plist.
cat > "$app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>Corvane</string>
  <key>CFBundleIdentifier</key><string>app.vantle.corvane.smoke</string>
  <key>CFBundleName</key><string>Corvane</string>
  <key>CFBundlePackageType</key><string>APPL</string>
  <key>CFBundleInfoDictionaryVersion</key><string>6.0</string>
  <key>CFBundleShortVersionString</key><string>1.0.0</string>
  <key>CFBundleVersion</key><string>1.0.0</string>
  <key>LSMinimumSystemVersion</key><string>11.0</string>
</dict>
</plist>
PLIST
# An absolute marker: open(1) starts apps through LaunchServices, without our environment.
marker=$work/home/corvane-started
cat > "$work/sample/corvane.c" <<'STUB'
#include <stdio.h>
int main(void) {
    FILE* marker = fopen(MARKER, "w");
    if (!marker) return 1;
    fputs("started\n", marker);
    return fclose(marker) == 0 ? 0 : 1;
}
STUB
cc -O2 -DMARKER="\"$marker\"" -o "$app/Contents/MacOS/Corvane" "$work/sample/corvane.c"
rm "$work/sample/corvane.c"
"$build/tools/vantle-publish" publish --bundle "$app" --bucket "$work/bucket" --base-url "https://127.0.0.1:$port/bucket"
"$build/tools/vantle-publish" verify --bucket "$work/bucket" --base-url "https://127.0.0.1:$port/bucket"
bash "$src/tests/support/nginx_bucket.sh" "$work/bucket" "$port" "$build/pki" "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
# Bounded: after a failure the installer stays open showing it.
HOME=$work/home QT_QPA_PLATFORM=offscreen "$build/VantleStore.app/Contents/MacOS/VantleStore" &
installer=$!
for _ in $(seq 1200); do kill -0 "$installer" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$installer" 2>/dev/null; then
    kill "$installer"
    cat "$work"/home/.vantle-store/logs/installer/*.log >&2
    echo "the installer did not finish within 120 s" >&2
    exit 1
fi
wait "$installer"
grep -q 'exit(0)' "$work"/home/.vantle-store/logs/installer/*.log
for _ in $(seq 50); do [ -f "$marker" ] && break; sleep 0.1; done
[ -f "$marker" ] || { echo "the app was not launched" >&2; exit 1; }
echo "smoke install: installed, launched, exit 0"
