#!/usr/bin/env bash
# bench/run.sh BUILD_DIR: what users wait for, measured on the real installer (window on
# the offscreen platform) against the platform's own tools, in one run, interleaved. Each
# round runs, in an order that turns from round to round, each after sync and with fresh
# output files and folders:
#   the installer: a fresh install of the 1 GiB release
#   the shell baseline: curl -o && sha256sum -c && bsdtar -xf && mv, each step timed, and
#   cp -a of the unpacked tree (not part of the baseline's whole)
#   download_floor: a bare libcurl download written and hashed on a second thread
#   the installer again, its archive relayed by cut_proxy, which drops the connection
#   once at half the archive (the run resumes it)
# and compares
#   download phase (log "download GET" → "download done")   with the baseline's curl -o
#                                                          and with download_floor
#   extraction and bundle search (log "extract" → the next entry)   with the baseline's bsdtar -xf
#                                                          and with cp -a of the same tree
#   the whole install, start → done                        with the whole baseline, and
#                                                          with it and a final sync (the
#                                                          installer's tree is durable)
#   the download phase with one cut at 50 %                 with the uninterrupted one,
#                                                          and the bytes it was served
# Prints each round's ratios and their median and range, the time the install spent
# flushing (its report's "flushes=<n>:<ms>ms"), peak memory at 64 MiB and 1 GiB,
# the time the installer took to share the tree with the root's group (the install root's
# parent is group-writable, as /Applications is), and start-up to the first frame. Asserts
# nothing. ROUNDS (default 6) and BENCH_WORK
# (default /tmp/vantle-bench).
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_WORK:-/tmp/vantle-bench}
rounds=${ROUNDS:-6}
mkdir -p "$work"
# The installer of this build is baked to its bucket's URL and install root.
# shellcheck source=bench/build_env.sh
source "$src/bench/build_env.sh"
floor=$build/bench/download_floor
relay_port=$((port + 10))

mkdir -p "$work/bucket" "$work/nginx"
bash "$src/tests/support/nginx_bucket.sh" "$work/bucket" "$port" "$pki" "$work/nginx" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null; wait $nginx_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

# make_app DIR VERSION MIB FILES: an app of incompressible resources.
make_app() {
    local app=$1/Corvane.app
    [ -d "$app" ] && return 0
    mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
    printf '<plist><dict><key>CFBundleExecutable</key><string>Corvane</string><key>CFBundleShortVersionString</key><string>%s</string></dict></plist>\n' "$2" \
        > "$app/Contents/Info.plist"
    printf '#!/bin/sh\nexit 0\n' > "$app/Contents/MacOS/Corvane"
    chmod +x "$app/Contents/MacOS/Corvane"
    (cd "$app/Contents/Resources" && head -c $(($3 * 1048576)) /dev/urandom | split -b $(($3 * 1048576 / $4 + 1)) -a 5 - part-)
}
# publish_app DIR: makes it the bucket's current release.
publish_app() { "$publish" --bundle "$1/Corvane.app" --bucket "$work/bucket" --base-url "$base" --force --allow-downgrade >/dev/null; }

# seconds of the day of a log entry's stamp "[YYYY-MM-DDTHH:MM:SS.ffffff]"
stamp() { awk -v want="$2" 'index($0, want) { split(substr($1, 13, 15), t, ":"); printf "%.6f\n", t[1] * 3600 + t[2] * 60 + t[3]; exit }' "$1"; }
first_stamp() { awk 'NR == 1 { split(substr($1, 13, 15), t, ":"); printf "%.6f\n", t[1] * 3600 + t[2] * 60 + t[3]; exit }' "$1"; }
after_extract() { awk '/\] extract / { found = 1; next } found { split(substr($1, 13, 15), t, ":"); printf "%.6f\n", t[1] * 3600 + t[2] * 60 + t[3]; exit }' "$1"; }
wall() { /usr/bin/time -o "$work/time.txt" -f '%e %M' "$@" >/dev/null 2>&1; cat "$work/time.txt"; }
fresh() {
    rm -rf "$root" "$work/home" "$work/out" "$work/base"
    mkdir -p "$work/home" "$work/base/x" "$work/base/root" "${root%/*}"
    chmod 775 "${root%/*}"  # the root is made group-writable under it, as under /Applications
    sync
}
# run_installer: a fresh install; prints "wall_s peak_kib"
run_installer() { fresh; wall env HOME="$work/home" QT_QPA_PLATFORM=offscreen "$installer"; }

echo "== memory: 64 MiB archive, then 1 GiB"
make_app "$work/small" 8.0 64 2000
publish_app "$work/small"
read -r _ small_kb < <(run_installer)
make_app "$work/big" 9.0 1024 20000
publish_app "$work/big"
archive=$(ls "$work"/bucket/corvane/*9.0*.zip | head -1)
url=$(sed -n 's/.*"url": "\(.*\)".*/\1/p' "$work/bucket/corvane/manifest.macos.json")
sha=$(sed -n 's/.*"sha256": "\(.*\)".*/\1/p' "$work/bucket/corvane/manifest.macos.json")

run_installer >/dev/null  # warm-up, not counted: the first run after publishing is an outlier
echo "== $rounds interleaved rounds: $(du -m "$archive" | cut -f1) MiB archive of $(find "$work/big" -type f | wc -l) files"
now() { date +%s.%N; }
# Each sets its figures; run in a different order each round, so no program always
# follows the same one (this machine's disk and host are noisy in bursts).
installer_run() {
    read -r _ kb < <(run_installer)
    log=$(ls "$work"/home/.vantle-store/logs/installer/*.log)
    d=$(echo "$(stamp "$log" 'download done') - $(stamp "$log" 'download GET')" | bc)
    e=$(echo "$(after_extract "$log") - $(stamp "$log" '] extract ')" | bc)
    i=$(echo "$(stamp "$log" 'InstallStage.done') - $(first_stamp "$log")" | bc)
    sh=$(grep -o '\[share\] .*(\([0-9]*\)ms)' "$log" | grep -o '[0-9]*ms)$' | tr -d 'ms)')
    fms=$(grep -o 'flushes=[0-9]*:[0-9]*ms' "$log" | tail -1 | sed 's/.*://; s/ms//')
    [ -n "$sh" ] || { echo "the installer did not share the tree with the root's group: $log" >&2; exit 1; }
}
baseline_run() {
    fresh
    local t0 t1 t2 t3 t4 t5
    t0=$(now)
    curl -s --cacert "$pki/ca.pem" -o "$work/base/a.zip" "$url"
    t1=$(now)
    echo "$sha  $work/base/a.zip" | sha256sum -c --quiet
    t2=$(now)
    bsdtar -x -f "$work/base/a.zip" -C "$work/base/x" --no-same-owner
    t3=$(now)
    mv "$work/base/x/Corvane.app" "$work/base/root/Corvane.app"
    t4=$(now)
    sync
    t5=$(now)
    cp -a "$work/base/root/Corvane.app" "$work/base/copy"
    p=$(echo "$(now) - $t5" | bc)
    c=$(echo "$t1 - $t0" | bc) b=$(echo "$t3 - $t2" | bc) s=$(echo "$t4 - $t0" | bc) ss=$(echo "$t5 - $t0" | bc)
}
floor_run() { fresh; read -r f _ < <(wall "$floor" "$url" "$work/out" "$pki/ca.pem"); }
# The same install with the archive relayed through cut_proxy, which drops the first
# connection at half the archive; the manifest names the relay for this run only.
manifest_file=$work/bucket/corvane/manifest.macos.json
cut_run() {
    local size relay_pid
    size=$(stat -c %s "$archive")
    cp "$manifest_file" "$work/manifest.saved"
    sed -i "s|127.0.0.1:$port/|127.0.0.1:$relay_port/|" "$manifest_file"
    rm -f "$work/relayed"
    "$relay" "$relay_port" "$port" $((size / 2)) "$work/relayed" &
    relay_pid=$!
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$relay_port") 2>/dev/null && break; sleep 0.05; done
    run_installer >/dev/null
    kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true
    cp "$work/manifest.saved" "$manifest_file"
    log=$(ls "$work"/home/.vantle-store/logs/installer/*.log)
    dc=$(echo "$(stamp "$log" 'download done') - $(stamp "$log" 'download GET')" | bc)
    served=$(echo "$(cat "$work/relayed") / $size" | bc -l)
}
runs=(installer_run baseline_run floor_run cut_run)
dl=() fl=() ex=() excp=() inst=() inst_sync=() rss=() cutr=() cutb=() shares=() flush_ms=()
printf '%-5s | %8s %8s %6s %8s %6s | %8s %8s %6s %8s %6s | %8s %8s %6s | %8s %6s %6s\n' round download curl ratio floor ratio extract bsdtar ratio 'cp -a' ratio install shell ratio cut@50% ratio bytes
for r in $(seq "$rounds"); do
    for k in 0 1 2 3; do "${runs[(r + k) % 4]}"; done
    dl+=("$(echo "$d / $c" | bc -l)") fl+=("$(echo "$d / $f" | bc -l)")
    ex+=("$(echo "$e / $b" | bc -l)") excp+=("$(echo "$e / $p" | bc -l)") inst+=("$(echo "$i / $s" | bc -l)") rss+=("$kb")
    inst_sync+=("$(echo "$i / $ss" | bc -l)")
    shares+=("$sh") flush_ms+=("$fms")
    cutr+=("$(echo "$dc / $d" | bc -l)") cutb+=("$served")
    printf '%-5s | %7.2fs %7.2fs %5.2fx %7.2fs %5.2fx | %7.2fs %7.2fs %5.2fx %7.2fs %5.2fx | %7.2fs %7.2fs %5.2fx | %7.2fs %5.2fx %5.2fx\n' \
        "$r" "$d" "$c" "${dl[-1]}" "$f" "${fl[-1]}" "$e" "$b" "${ex[-1]}" "$p" "${excp[-1]}" "$i" "$s" "${inst[-1]}" "$dc" "${cutr[-1]}" "${cutb[-1]}"
done
summary() {
    printf '%s\n' "${@:2}" | sort -g | awk -v name="$1" '{a[NR] = $1} END {
        m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
        printf "%-40s median %.2fx  range %.2f–%.2fx\n", name, m, a[1], a[NR] }'
}
summary "download phase / curl -o" "${dl[@]}"
summary "download phase / download_floor" "${fl[@]}"
summary "extraction / bsdtar" "${ex[@]}"
summary "extraction / cp -a of the tree" "${excp[@]}"
summary "fresh install / shell baseline" "${inst[@]}"
summary "fresh install / shell baseline + sync" "${inst_sync[@]}"
summary "download cut once at 50% / uncut" "${cutr[@]}"
summary "bytes served with the cut / archive" "${cutb[@]}"
echo "sharing the tree with the root's group: median $(printf '%s\n' "${shares[@]}" | sort -n | awk '{a[NR] = $1} END { print a[int((NR + 1) / 2)] }') ms, range $(printf '%s\n' "${shares[@]}" | sort -n | head -1)–$(printf '%s\n' "${shares[@]}" | sort -n | tail -1) ms"
echo "time the install spent flushing: median $(printf '%s\n' "${flush_ms[@]}" | sort -n | awk '{a[NR] = $1} END { print a[int((NR + 1) / 2)] }') ms, range $(printf '%s\n' "${flush_ms[@]}" | sort -n | head -1)–$(printf '%s\n' "${flush_ms[@]}" | sort -n | tail -1) ms"
big_kb=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
awk -v s="$small_kb" -v b="$big_kb" 'BEGIN { printf "peak resident memory: %.1f MiB at 64 MiB, %.1f MiB at 1 GiB\n", s / 1024, b / 1024 }'

frames=()
for _ in $(seq 5); do
    t0=$(date +%s%N)
    line=$(QT_QPA_PLATFORM=offscreen timeout 30 "$build/bench/startup_bench" 2>/dev/null | grep first_frame_ns)
    frames+=("$(( (${line#first_frame_ns=} - t0) / 1000000 ))")
done
echo "start to first drawn frame: median $(printf '%s\n' "${frames[@]}" | sort -n | sed -n 3p) ms"
rm -rf "$work/out" "$work/base"
