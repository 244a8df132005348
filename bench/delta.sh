#!/usr/bin/env bash
# bench/delta.sh BUILD_DIR: an update by delta against the full update it replaces, on the
# real installer (offscreen), in one run, interleaved. The fixture is the 1 GiB / 20,000
# file app; its next release rewrites 3 % of the files (same lengths, new bytes), adds one,
# removes one and changes Info.plist. Before each run the installed 1 GiB release and the
# home folder are put back as the installer left them, then sync. Each round runs, in an
# order that turns from round to round:
#   full update on loopback        (the manifest without its file index)
#   delta update on loopback
#   full update over a 50 MB/s line (cut_proxy shares one rate among all connections)
#   delta update over the same line
# and prints per round: each wall time (start → exit) and the delta/full ratios, also of the
# part before the old bundle is moved aside (what follows — placement, removing the old
# 1 GiB bundle, the launch — is the same on both roads, and its length, "tail", is shown),
# the bytes nginx served the delta run (manifest and index included) against the archive, and the delta's
# phases from its log: finding installed files by content (index fetch and hashing) and
# building the tree (ranges fetched while the rest is copied, then checked). Then medians
# and ranges, and whether the delta-updated tree equals the full update's byte for byte.
# A fifth run per round is the already-current one (1.0 served again, its index kept from
# an earlier run): its wall time and the part its tree check takes.
# Asserts nothing. ROUNDS (default 5), BENCH_WORK (default /tmp/vantle-bench).
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_WORK:-/tmp/vantle-bench}/delta
rounds=${ROUNDS:-5}
line_rate=50000000
mkdir -p "$work"
# shellcheck source=bench/build_env.sh
source "$src/bench/build_env.sh"
relay_port=$((port + 11))

rm -rf "$work/bucket" "$work/nginx" "$work"/*.tree
mkdir -p "$work/bucket" "$work/nginx"
bash "$src/tests/support/nginx_bucket.sh" "$work/bucket" "$port" "$pki" "$work/nginx" &
nginx_pid=$!
"$relay" "$relay_port" "$port" -1 "$work/relayed" "$line_rate" &
relay_pid=$!
trap 'kill $nginx_pid $relay_pid 2>/dev/null; wait $nginx_pid $relay_pid 2>/dev/null || true' EXIT
for p in "$port" "$relay_port"; do
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && break; sleep 0.1; done
done

plist() {
    printf '<plist><dict><key>CFBundleExecutable</key><string>Corvane</string><key>CFBundleShortVersionString</key><string>%s</string></dict></plist>\n' "$1"
}
# 1.0: 1 GiB of incompressible resources in 20,000 files.
v1=$work/v1/Corvane.app v2=$work/v2/Corvane.app
if [ ! -d "$v1" ]; then
    mkdir -p "$v1/Contents/MacOS" "$v1/Contents/Resources"
    plist 1.0 > "$v1/Contents/Info.plist"
    printf '#!/bin/sh\nexit 0\n' > "$v1/Contents/MacOS/Corvane"
    chmod +x "$v1/Contents/MacOS/Corvane"
    (cd "$v1/Contents/Resources" && head -c $((1024 * 1048576)) /dev/urandom | split -b $((1024 * 1048576 / 20000 + 1)) -a 5 - part-)
fi
# 1.1: every 33rd file rewritten (3 %), one added, one removed.
if [ ! -d "$v2" ]; then
    rm -rf "$work/v2"; mkdir -p "$work/v2"
    cp -a "$v1" "$v2"
    plist 1.1 > "$v2/Contents/Info.plist"
    mapfile -t parts < <(cd "$v2/Contents/Resources" && ls)
    for ((i = 0; i < ${#parts[@]}; i += 33)); do
        f=$v2/Contents/Resources/${parts[i]}
        head -c "$(stat -c %s "$f")" /dev/urandom > "$f.new" && mv "$f.new" "$f"
    done
    head -c 100000 /dev/urandom > "$v2/Contents/Resources/added"
    rm "$v2/Contents/Resources/${parts[1]}"
fi
changed=$(( (20000 + 32) / 33 ))
manifest=$work/bucket/corvane/manifest.macos.json
"$publish" --bundle "$v1" --bucket "$work/bucket" --base-url "$base" --force >/dev/null
cp "$manifest" "$work/manifest.v1"
"$publish" --bundle "$v2" --bucket "$work/bucket" --base-url "$base" --force
cp "$manifest" "$work/manifest.delta"
archive=$(ls "$work"/bucket/corvane/*1.1*.zip | head -1)
archive_size=$(stat -c %s "$archive")
# The same release without its index: what an update was before deltas.
python3 - "$work/manifest.delta" "$work/manifest.full" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
for asset in m["platforms"].values():
    for key in ("indexUrl", "indexSha256", "signatureV3"):
        asset.pop(key, None)
json.dump(m, open(sys.argv[2], "w"), indent=2)
PY
for kind in full delta; do sed "s|127.0.0.1:$port/|127.0.0.1:$relay_port/|g" "$work/manifest.$kind" > "$work/manifest.$kind.line"; done

# The installed 1.0 as the installer leaves it, kept to put back before each run.
rm -rf "$root" "$work/home" "$work/installed" "$work/home.installed"
mkdir -p "$work/home"
cp "$work/manifest.v1" "$manifest"
HOME="$work/home" QT_QPA_PLATFORM=offscreen "$installer" >/dev/null 2>&1
cp -a "$root" "$work/installed"
rm -rf "$work/home/.vantle-store/logs"
cp -a "$work/home" "$work/home.installed"
# The same after one run that found it current: the release's file index kept beside the record.
HOME="$work/home" QT_QPA_PLATFORM=offscreen "$installer" >/dev/null 2>&1
rm -rf "$work/home/.vantle-store/logs" "$work/home.current"
cp -a "$work/home" "$work/home.current"

first_of() { awk 'NR == 1 { split(substr($1, 13, 15), t, ":"); printf "%.6f\n", t[1] * 3600 + t[2] * 60 + t[3]; exit }' "$1"; }
stamp_of() { awk -v want="$2" 'index($0, want) { split(substr($1, 13, 15), t, ":"); printf "%.6f\n", t[1] * 3600 + t[2] * 60 + t[3]; exit }' "$1"; }
# update MANIFEST: puts the installed 1.0 back, serves MANIFEST, runs the installer; sets
# secs, the log file and the bytes nginx served.
update() {
    rm -rf "$root" "$work/home"
    cp -a "$work/installed" "$root"
    cp -a "$work/home.installed" "$work/home"
    cp "$work/$1" "$manifest"
    sync
    local logged t0 t1
    logged=$(stat -c %s "$work/nginx/access.log")
    t0=$(date +%s.%N)
    HOME="$work/home" QT_QPA_PLATFORM=offscreen "$installer" >/dev/null 2>&1
    t1=$(date +%s.%N)
    secs=$(echo "$t1 - $t0" | bc)
    log=$(ls "$work"/home/.vantle-store/logs/installer/*.log)
    # Until the old bundle is moved aside: what follows (placement, removing the old 1 GiB
    # bundle, the launch) is the same on both roads.
    placed=$(echo "$(stamp_of "$log" 'backup existing') - $(first_of "$log")" | bc)
    served=$(tail -c +$((logged + 1)) "$work/nginx/access.log" | awk '{ s += $10 } END { print s + 0 }')
    grep -q "설치 완료 (v1.1)" "$log" || { echo "the update to 1.1 did not finish: $log" >&2; exit 1; }
}
# listing NAME: every entry of the installed bundle (path, type, mode, link; not a folder's
# own length, which depends on its history) and
# every file's SHA-256, into NAME.tree once per run of the benchmark.
listing() {
    [ -s "$work/$1.tree" ] && return 0
    (cd "$root/Corvane.app" && find . -printf '%p %y %m %l\n' | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum) > "$work/$1.tree"
}

full_loop() { update manifest.full; fl=$secs; fpl=$placed; listing full; }
delta_loop() {
    update manifest.delta; dl=$secs; dpl=$placed; bytes=$served
    grep -q "\[delta\] 트리 확인" "$log" || { echo "not updated by delta: $log" >&2; exit 1; }
    hashing=$(echo "$(stamp_of "$log" '개는 설치된 번들에서') - $(stamp_of "$log" '[delta] 파일 목록 GET')" | bc)
    building=$(echo "$(stamp_of "$log" '[delta] 트리 확인') - $(stamp_of "$log" '개는 설치된 번들에서')" | bc)
    copies=$(grep -o '복사 [0-9]*개' "$log" | head -1)
    listing delta
}
# current: 1.0 served again, its index kept: what every launch of an up-to-date app costs,
# and the installed tree's check against the index within it.
current() {
    rm -rf "$root" "$work/home"
    cp -a "$work/installed" "$root"
    cp -a "$work/home.current" "$work/home"
    cp "$work/manifest.v1" "$manifest"
    sync
    local t0 t1 log
    t0=$(date +%s.%N)
    HOME="$work/home" QT_QPA_PLATFORM=offscreen "$installer" >/dev/null 2>&1
    t1=$(date +%s.%N)
    cs=$(echo "$t1 - $t0" | bc)
    log=$(ls "$work"/home/.vantle-store/logs/installer/*.log)
    check_ms=$(grep -o '\[repair\] 설치된 번들이 파일 목록과 같음 (항목 [0-9]*개, [0-9]*ms' "$log" | grep -o '[0-9]*ms$' | tr -d ms)
    [ -n "$check_ms" ] || { echo "the already-current run did not check the tree: $log" >&2; exit 1; }
}
full_line() { update manifest.full.line; fw=$secs; fpw=$placed; }
delta_line() { update manifest.delta.line; dw=$secs; dpw=$placed; }

runs=(full_loop delta_loop full_line delta_line current)
ratio_loop=() ratio_line=() pre_loop=() pre_line=() tail_s=() served_share=() hash_s=() build_s=()
current_s=() check_s=() check_share=()
echo "== delta: $(du -m "$archive" | cut -f1) MiB archive, $changed of 20,000 files rewritten, one added, one removed; $rounds interleaved rounds"
printf '%-5s | %7s %7s %6s %6s | %7s %7s %6s %6s | %6s | %6s | %7s %7s\n' round full delta ratio before full@50 delta@50 ratio before tail served hashing building
for r in $(seq "$rounds"); do
    for k in 0 1 2 3 4; do "${runs[(r + k) % 5]}"; done
    current_s+=("$cs") check_s+=("$(echo "$check_ms / 1000" | bc -l)") check_share+=("$(echo "$check_ms / 1000 / $cs" | bc -l)")
    ratio_loop+=("$(echo "$dl / $fl" | bc -l)") ratio_line+=("$(echo "$dw / $fw" | bc -l)")
    pre_loop+=("$(echo "$dpl / $fpl" | bc -l)") pre_line+=("$(echo "$dpw / $fpw" | bc -l)") tail_s+=("$(echo "$dl - $dpl" | bc)")
    served_share+=("$(echo "$bytes / $archive_size" | bc -l)") hash_s+=("$hashing") build_s+=("$building")
    printf '%-5s | %6.2fs %6.2fs %5.3fx %5.3fx | %6.2fs %6.2fs %5.3fx %5.3fx | %5.2fs | %5.2f%% | %6.2fs %6.2fs\n' "$r" \
        "$fl" "$dl" "${ratio_loop[-1]}" "${pre_loop[-1]}" "$fw" "$dw" "${ratio_line[-1]}" "${pre_line[-1]}" \
        "${tail_s[-1]}" "$(echo "${served_share[-1]} * 100" | bc -l)" "$hashing" "$building"
done
summary() {
    printf '%s\n' "${@:3}" | sort -g | awk -v name="$1" -v unit="$2" '{a[NR] = $1} END {
        m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
        printf "%-52s median %.3f%s  range %.3f–%.3f%s\n", name, m, unit, a[1], a[NR], unit }'
}
summary "delta / full update, loopback" x "${ratio_loop[@]}"
summary "delta / full update, 50 MB/s line" x "${ratio_line[@]}"
summary "the same until the old bundle is moved, loopback" x "${pre_loop[@]}"
summary "the same until the old bundle is moved, line" x "${pre_line[@]}"
summary "what follows on both roads (delta run)" s "${tail_s[@]}"
summary "bytes served to the delta / archive" "" "${served_share[@]}"
summary "finding installed files (index, hashing)" s "${hash_s[@]}"
summary "building the tree (ranges, $copies)" s "${build_s[@]}"
summary "already current, whole run (index kept)" s "${current_s[@]}"
summary "  of which the tree's check against the index" s "${check_s[@]}"
summary "  its share of the run" "" "${check_share[@]}"
if cmp -s "$work/full.tree" "$work/delta.tree"; then
    echo "delta-updated tree equals the full update's: yes ($(wc -l < "$work/full.tree") lines of paths, kinds, modes, links and digests)"
else
    echo "delta-updated tree equals the full update's: NO"; diff "$work/full.tree" "$work/delta.tree" | head -20
fi
rm -rf "$root" "$work/home" "$work/installed" "$work/home.installed"
