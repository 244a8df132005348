#!/usr/bin/env bash
# tools/demo.sh BUILD_DIR [s3]: the installer's main job, end to end on this machine.
# Builds a sample app release, publishes it into a local bucket, serves it over HTTPS on
# loopback, runs the installer (built for that bucket) as a user would, then once more
# to show the already-current road. Stops every server it started. With s3 the bucket is
# a loopback S3 store (moto_server) that the publisher uploads to, fronted by TLS as a
# CDN would front it.
set -euo pipefail
build=$(cd "$1" && pwd)
store=${2:-}
src=$(cd "$(dirname "$0")/.." && pwd)
port=47444
demo=$build/demo-run
root=$build/root/Applications/vantle  # the install root this build was made for
# A fresh start each time, so the first run really installs.
rm -rf "$demo" "$build/root"
mkdir -p "$demo/bucket" "$demo/home" "$demo/shots"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

echo "== certificates for the loopback bucket"
bash "$src/tests/support/make_pki.sh" "$build/pki"

echo "== sample app Corvane.app 2.4.1"
app=$demo/sample/Corvane.app
mkdir -p "$app/Contents/MacOS"
cat > "$app/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>Corvane</string>
	<key>CFBundleIdentifier</key>
	<string>app.vantle.corvane</string>
	<key>CFBundleShortVersionString</key>
	<string>2.4.1</string>
</dict>
</plist>
PLIST
cat > "$app/Contents/MacOS/Corvane" <<'APP'
#!/bin/sh
# The sample app: says it started, with its version, and when.
echo "Corvane 2.4.1 started at $(date '+%H:%M:%S') from $0" >> "$HOME/corvane-started.txt"
APP
chmod +x "$app/Contents/MacOS/Corvane"
# Tens of MiB that do not compress, served at a modest rate: the screenshots show the
# bar filling during the download.
mkdir -p "$app/Contents/Resources"
head -c $((48 * 1048576)) /dev/urandom > "$app/Contents/Resources/assets.bin"

wait_for_port() { for _ in $(seq 150); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return; sleep 0.1; done; }
if [ "$store" = s3 ]; then
    s3port=47445
    echo "== a loopback S3 store on http://127.0.0.1:$s3port, bucket \"releases\" (public reads, as behind a CDN)"
    moto_server -H 127.0.0.1 -p $s3port > "$demo/moto.log" 2>&1 &
    pids+=($!)
    wait_for_port $s3port
    # The store checks no signatures in this mode; the publisher signs every request anyway.
    export AWS_ACCESS_KEY_ID=AKIADEMODEMODEMODEMO AWS_SECRET_ACCESS_KEY=demo-secret
    empty=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
    curl -sSf -o /dev/null --aws-sigv4 aws:amz:us-east-1:s3 --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY" \
        -X PUT -H "x-amz-content-sha256: $empty" "http://127.0.0.1:$s3port/releases"
    policy='{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":"*","Action":"s3:GetObject","Resource":"arn:aws:s3:::releases/*"}]}'
    curl -sSf -o /dev/null --aws-sigv4 aws:amz:us-east-1:s3 --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY" \
        -X PUT -H "x-amz-content-sha256: $(printf %s "$policy" | sha256sum | cut -d' ' -f1)" \
        -H "Content-Type: application/json" --data-binary "$policy" "http://127.0.0.1:$s3port/releases?policy="
    echo "== publishing to s3://releases"
    "$build/tools/vantle-publish" publish --bundle "$app" --bucket s3://releases --endpoint "http://127.0.0.1:$s3port" \
        --name Corvane --base-url "https://127.0.0.1:$port/bucket" --notes "데모 릴리스"
    "$build/tools/vantle-publish" verify --bucket s3://releases --endpoint "http://127.0.0.1:$s3port" \
        --base-url "https://127.0.0.1:$port/bucket"
    served="http://127.0.0.1:$s3port/releases/"
else
    echo "== publishing into $demo/bucket"
    "$build/tools/vantle-publish" publish --bundle "$app" --bucket "$demo/bucket" --name Corvane \
        --base-url "https://127.0.0.1:$port/bucket" --notes "데모 릴리스"
    "$build/tools/vantle-publish" verify --bucket "$demo/bucket" --base-url "https://127.0.0.1:$port/bucket"
    served=$demo/bucket
fi

echo "== serving the bucket on https://127.0.0.1:$port/bucket (16 MB/s, so the download can be watched)"
bash "$src/tests/support/nginx_bucket.sh" "$served" "$port" "$build/pki" "$demo/nginx" 16m &
pids+=($!)
wait_for_port $port

if [ -z "${DISPLAY:-}" ]; then
    for n in $(seq 80 99); do [ -e /tmp/.X11-unix/X$n ] || break; done
    Xvfb ":$n" -screen 0 640x480x24 -nolisten tcp &
    pids+=($!)
    export DISPLAY=":$n"
    for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
fi

installer=$build/VantleStore.app/Contents/MacOS/VantleStore
# run_installer NAME: runs it as a user would, screenshots every 200 ms while the window is up
run_installer() {
    local name=$1 i=0 status
    HOME=$demo/home QT_QPA_PLATFORM=xcb "$installer" > "$demo/$name.out" 2>&1 &
    local pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        sleep 0.2
        i=$((i + 1))
        "$build/tools/vantle-screenshot" "$demo/shots/$name-$(printf %02d $i).png" 2>/dev/null || true
        [ $i -lt 300 ] || { kill "$pid"; break; }
    done
    wait "$pid" && status=0 || status=$?
    echo "installer exit status: $status"
}

echo "== first run: fresh installation"
run_installer first
echo "== second run: already current"
run_installer second
sleep 0.5

echo
echo "installed bundle : $root/Corvane.app (version $(grep -A1 CFBundleShortVersionString "$root/Corvane.app/Contents/Info.plist" | sed -n 's:.*<string>\(.*\)</string>.*:\1:p'))"
echo "install record   : $demo/home/.vantle-store/installed/corvane.json"
echo "                   $(cat "$demo/home/.vantle-store/installed/corvane.json")"
echo "log              : $(ls "$demo"/home/.vantle-store/logs/installer/*.log)"
echo "updater copy     : $demo/home/Library/Application Support/corvane/Updater.app"
echo "app started      :"
sed 's/^/                   /' "$demo/home/corvane-started.txt"
echo "screenshots      : $demo/shots ($(ls "$demo/shots" | wc -l) frames; first run: $(ls "$demo/shots" | grep -c first))"
echo
echo "log of both runs:"
sed 's/^/  /' "$(ls "$demo"/home/.vantle-store/logs/installer/*.log)"
