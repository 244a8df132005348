#!/usr/bin/env bash
# bench/patch.sh BUILD_DIR: what binary patches save on real releases, on the real installer
# (offscreen). The pairs are consecutive releases of three programs from the npm registry,
# taken as published (downloaded once with npm pack into BENCH_WORK/npm): a native bundler
# (@esbuild/linux-x64 0.20.0 → 0.20.1), a native compiler module
# (@rollup/rollup-linux-x64-gnu 4.9.5 → 4.9.6) and a script tree (typescript 5.3.2 → 5.3.3),
# each packed as the app's resources. Per pair, and in total:
#   the bytes nginx served the update with patches, against the archive, against today's
#   delta (the same release without its patch list) and against two references made by
#   standard tools on the same files: zstd -19 --long --patch-from and bsdiff, per changed
#   file (a new file counted at its bytes in the archive); ours also pays the manifest,
#   the file index and the patch list;
#   the publisher's patch-making time and peak memory (its own line).
# Then the three programs in one app, over 10 MB/s with a 100 ms round trip (cut_proxy):
# the time to the launch of the full update, today's delta and the patched one, in ROUNDS
# (default 3) interleaved rounds, each after sync with the installed 1.0.0 and the home put
# back. Then the installer's peak resident memory and the loop's longest stall while it
# patches a 200 MB file (made here: the figure is about the file's size, not its content).
# Ends with one line
#   RESULT patch_bytes_ratio=… patch_vs_zstd_reference=… patch_launch_ratio_10mbps=… peak_rss_mib=…
# (bytes: the total's; launch: the median of patched / full). Asserts nothing.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_WORK:-/tmp/vantle-bench}/patch
rounds=${ROUNDS:-3}
mkdir -p "$work"
# shellcheck source=bench/build_env.sh
source "$src/bench/build_env.sh"
relay10=$((port + 13))

rm -rf "$work/bucket" "$work/nginx"
mkdir -p "$work/bucket" "$work/nginx" "$work/npm"
bash "$src/tests/support/nginx_bucket.sh" "$work/bucket" "$port" "$pki" "$work/nginx" &
nginx_pid=$!
"$relay" "$relay10" "$port" -1 "$work/relayed10" 10000000 50 &
relay_pid=$!
trap 'kill $nginx_pid $relay_pid 2>/dev/null; wait $nginx_pid $relay_pid 2>/dev/null || true' EXIT
for p in "$port" "$relay10"; do
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && break; sleep 0.1; done
done

pairs=(esbuild rollup typescript)
declare -A old_spec new_spec
old_spec[esbuild]=@esbuild/linux-x64@0.20.0 new_spec[esbuild]=@esbuild/linux-x64@0.20.1
old_spec[rollup]=@rollup/rollup-linux-x64-gnu@4.9.5 new_spec[rollup]=@rollup/rollup-linux-x64-gnu@4.9.6
old_spec[typescript]=typescript@5.3.2 new_spec[typescript]=typescript@5.3.3
# unpacked PACKAGE@VERSION: its folder, fetched from the registry and unpacked once.
unpacked() {
    local name=${1//[@\/]/_}
    if [ ! -d "$work/npm/$name/package" ]; then
        mkdir -p "$work/npm/$name"
        (cd "$work/npm/$name" && npm pack --silent "$1" >/dev/null && tar -xzf ./*.tgz)
    fi
    echo "$work/npm/$name/package"
}
plist() {
    printf '<plist><dict><key>CFBundleExecutable</key><string>Corvane</string><key>CFBundleShortVersionString</key><string>%s</string></dict></plist>\n' "$1"
}
# make_app DIR VERSION PACKAGE...: the app with each package under Contents/Resources/<name>.
make_app() {
    local dir=$1 app=$1/Corvane.app version=$2; shift 2
    rm -rf "$dir"; mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
    plist "$version" > "$app/Contents/Info.plist"
    printf '#!/bin/sh\nexit 0\n' > "$app/Contents/MacOS/Corvane"
    chmod +x "$app/Contents/MacOS/Corvane"
    while [ $# -gt 0 ]; do cp -a "$2" "$app/Contents/Resources/$1"; shift 2; done
}
manifest=$work/bucket/corvane/manifest.macos.json
publish_app() { "$publish" --bundle "$1/Corvane.app" --bucket "$work/bucket" --base-url "$base" --force "${@:2}"; }
first_of() { awk 'NR == 1 { split(substr($1, 13, 15), t, ":"); printf "%.6f\n", t[1] * 3600 + t[2] * 60 + t[3]; exit }' "$1"; }
stamp_of() { awk -v want="$2" 'index($0, want) { split(substr($1, 13, 15), t, ":"); printf "%.6f\n", t[1] * 3600 + t[2] * 60 + t[3]; exit }' "$1"; }
# without KEYS... : the current manifest without those members, as MANIFEST.<name>
strip() {
    python3 - "$manifest" "$work/manifest.$1" "${@:2}" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
for asset in m["platforms"].values():
    for key in sys.argv[3:]:
        asset.pop(key, None)
json.dump(m, open(sys.argv[2], "w"), indent=2)
PY
}
# run MANIFEST [LINE]: the installed 1.0.0 and its home put back, MANIFEST served (through
# the 10 MB/s relay with LINE=line10), the installer run; sets launch, served, log, rss_kb.
run() {
    rm -rf "$root" "$work/home"
    cp -a "$work/installed" "$root"
    cp -a "$work/home.installed" "$work/home"
    if [ "${2:-}" = line10 ]; then sed "s|127.0.0.1:$port/|127.0.0.1:$relay10/|g" "$work/$1" > "$manifest"; else cp "$work/$1" "$manifest"; fi
    sync
    local logged
    logged=$(stat -c %s "$work/nginx/access.log")
    rss_kb=$(/usr/bin/time -f %M env HOME="$work/home" QT_QPA_PLATFORM=offscreen "$installer" 2>&1 >/dev/null | tail -1)
    log=$(ls "$work"/home/.vantle-store/logs/installer/*.log)
    grep -q "설치 완료 (v1.0.1)" "$log" || { echo "the run to 1.0.1 did not finish: $log" >&2; exit 1; }
    launch=$(echo "$(stamp_of "$log" 'launchApp ') - $(first_of "$log")" | bc)
    served=$(tail -c +$((logged + 1)) "$work/nginx/access.log" | awk '{ s += $10 } END { print s + 0 }')
}
# setup DIR1 DIR2: 1.0.0 published and installed (kept to put back), 1.0.1 published with
# its patches; the manifests with and without patches and without the index kept.
setup() {
    rm -rf "$work/bucket/corvane" "$root" "$work/home"
    mkdir -p "$work/home"
    publish_app "$1" --patch-from 0 >/dev/null
    HOME="$work/home" QT_QPA_PLATFORM=offscreen "$installer" >/dev/null 2>&1
    rm -rf "$work/installed" "$work/home.installed"
    cp -a "$root" "$work/installed"
    rm -rf "$work/home/.vantle-store/logs"
    cp -a "$work/home" "$work/home.installed"
    publish_note=$(publish_app "$2" 2>&1 | grep "patches:" || true)
    cp "$manifest" "$work/manifest.patched"
    strip delta patchListUrl patchListSha256 patchListSize patchesUrl signatureV6
    strip full indexUrl indexSha256 indexSize signatureV3 signatureV4 patchListUrl patchListSha256 patchListSize patchesUrl signatureV6
    archive=$(ls "$work"/bucket/corvane/*1.0.1*.zip | head -1)
    archive_size=$(stat -c %s "$archive")
}
# references DIR1 DIR2: the standard tools' bytes for the changed files (zstd, bsdiff).
references() {
    local old=$1/Corvane.app new=$2/Corvane.app rel z=0 b=0 size
    while IFS= read -r -d '' rel; do
        rel=${rel#"$new/"}
        if [ -f "$old/$rel" ] && cmp -s "$old/$rel" "$new/$rel"; then continue; fi
        if [ -f "$old/$rel" ]; then
            zstd -q -f -19 --long=31 --patch-from="$old/$rel" "$new/$rel" -o "$work/ref.zst" 2>/dev/null
            z=$((z + $(stat -c %s "$work/ref.zst")))
            bsdiff "$old/$rel" "$new/$rel" "$work/ref.bsdiff"
            b=$((b + $(stat -c %s "$work/ref.bsdiff")))
        else
            size=$(zstd -q -c -19 "$new/$rel" | wc -c)
            z=$((z + size)) b=$((b + size))
        fi
    done < <(find "$new" -type f -print0)
    ref_zstd=$z ref_bsdiff=$b
}

echo "== binary patches on real releases (npm registry), each packed as the app's resources"
printf '%-11s | %10s | %10s %7s | %10s %7s | %10s %7s | %10s %7s\n' pair archive patched /arch delta /arch zstd ours/z bsdiff ours/b
tot_a=0 tot_p=0 tot_d=0 tot_z=0 tot_b=0
for pair in "${pairs[@]}"; do
    make_app "$work/$pair/v1" 1.0.0 "$pair" "$(unpacked "${old_spec[$pair]}")"
    make_app "$work/$pair/v2" 1.0.1 "$pair" "$(unpacked "${new_spec[$pair]}")"
    setup "$work/$pair/v1" "$work/$pair/v2"
    echo "   publisher, $pair: ${publish_note#*patches: }"
    run manifest.patched; p=$served
    grep -q '\[patch\] 파일 [0-9]*개는 패치로' "$log" || echo "   (no file of $pair was patched: $log)"
    run manifest.delta; d=$served
    references "$work/$pair/v1" "$work/$pair/v2"
    tot_a=$((tot_a + archive_size)) tot_p=$((tot_p + p)) tot_d=$((tot_d + d)) tot_z=$((tot_z + ref_zstd)) tot_b=$((tot_b + ref_bsdiff))
    printf '%-11s | %10d | %10d %6.1f%% | %10d %6.1f%% | %10d %6.2fx | %10d %6.2fx\n' "$pair" "$archive_size" "$p" \
        "$(echo "100 * $p / $archive_size" | bc -l)" "$d" "$(echo "100 * $d / $archive_size" | bc -l)" \
        "$ref_zstd" "$(echo "$p / $ref_zstd" | bc -l)" "$ref_bsdiff" "$(echo "$p / $ref_bsdiff" | bc -l)"
done
printf '%-11s | %10d | %10d %6.1f%% | %10d %6.1f%% | %10d %6.2fx | %10d %6.2fx\n' total "$tot_a" "$tot_p" \
    "$(echo "100 * $tot_p / $tot_a" | bc -l)" "$tot_d" "$(echo "100 * $tot_d / $tot_a" | bc -l)" \
    "$tot_z" "$(echo "$tot_p / $tot_z" | bc -l)" "$tot_b" "$(echo "$tot_p / $tot_b" | bc -l)"

echo "== the three in one app over 10 MB/s with a 100 ms round trip; $rounds interleaved rounds (seconds to the launch)"
make_app "$work/all/v1" 1.0.0 esbuild "$(unpacked "${old_spec[esbuild]}")" rollup "$(unpacked "${old_spec[rollup]}")" \
    typescript "$(unpacked "${old_spec[typescript]}")"
make_app "$work/all/v2" 1.0.1 esbuild "$(unpacked "${new_spec[esbuild]}")" rollup "$(unpacked "${new_spec[rollup]}")" \
    typescript "$(unpacked "${new_spec[typescript]}")"
setup "$work/all/v1" "$work/all/v2"
echo "   publisher, all three: ${publish_note#*patches: }"
kinds=(full delta patched)
r_full=() r_delta=()
printf '%-5s | %8s %8s %8s | %9s %9s\n' round full delta patched patched/full patched/delta
for r in $(seq "$rounds"); do
    declare -A t
    for k in 0 1 2; do
        kind=${kinds[(r + k) % 3]}
        run "manifest.$kind" line10
        t[$kind]=$launch
        cp "$log" "$work/last-$kind.log"  # to see where a run's time went
    done
    r_full+=("$(echo "${t[patched]} / ${t[full]}" | bc -l)") r_delta+=("$(echo "${t[patched]} / ${t[delta]}" | bc -l)")
    printf '%-5s | %7.2fs %7.2fs %7.2fs | %8.3fx %8.3fx\n' "$r" "${t[full]}" "${t[delta]}" "${t[patched]}" "${r_full[-1]}" "${r_delta[-1]}"
done
summary() {
    printf '%s\n' "${@:2}" | sort -g | awk -v name="$1" '{a[NR] = $1} END {
        m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
        printf "%-44s median %.3fx  range %.3f–%.3fx\n", name, m, a[1], a[NR] }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END { printf "%.3f", NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
summary "patched / full update, to the launch" "${r_full[@]}"
summary "patched / today's delta, to the launch" "${r_delta[@]}"

echo "== memory while a 200 MB file is patched (made here: 20 changes of 64 KiB)"
rm -rf "$work/big"
mkdir -p "$work/big/v1/Corvane.app/Contents/MacOS" "$work/big/v1/Corvane.app/Contents/Resources"
plist 1.0.0 > "$work/big/v1/Corvane.app/Contents/Info.plist"
printf '#!/bin/sh\nexit 0\n' > "$work/big/v1/Corvane.app/Contents/MacOS/Corvane"; chmod +x "$work/big/v1/Corvane.app/Contents/MacOS/Corvane"
head -c $((200 * 1048576)) /dev/urandom > "$work/big/v1/Corvane.app/Contents/Resources/big.bin"
cp -a "$work/big/v1" "$work/big/v2"
plist 1.0.1 > "$work/big/v2/Corvane.app/Contents/Info.plist"
for i in $(seq 0 19); do
    head -c 65536 /dev/urandom | dd of="$work/big/v2/Corvane.app/Contents/Resources/big.bin" bs=65536 seek=$((i * 160)) conv=notrunc status=none
done
setup "$work/big/v1" "$work/big/v2"
echo "   publisher, 200 MB file: ${publish_note#*patches: }"
run manifest.patched
stall=$(grep -o '\[loop\] 가장 긴 멈춤 [0-9]*ms ([^)]*)' "$log" | head -1 || true)
echo "   installer: peak resident memory $((rss_kb / 1024)) MiB (the mapped base's pages count), ${stall:-no loop figure}, served $served bytes of $archive_size"
peak_rss=$((rss_kb / 1024))
echo "RESULT patch_bytes_ratio=$(echo "$tot_p / $tot_a" | bc -l | xargs printf '%.3f') patch_vs_zstd_reference=$(echo "$tot_p / $tot_z" | bc -l | xargs printf '%.3f') patch_launch_ratio_10mbps=$(median "${r_full[@]}") peak_rss_mib=$peak_rss"
rm -rf "$root" "$work/home" "$work/installed" "$work/home.installed" "$work/big"
