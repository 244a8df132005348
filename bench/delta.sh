#!/usr/bin/env bash
# bench/delta.sh BUILD_DIR: what an update costs the user, on the real installer
# (offscreen), in one run, interleaved. The fixture is the 1 GiB / 20,000-file app; its next
# release rewrites 3 % of the files (same lengths, new bytes), adds one, removes one and
# changes Info.plist. Three roads to that release — a fresh install, a full update (the
# manifest without its file index) and an update by delta — each over three lines:
# loopback, 50 MB/s with a 50 ms round trip and 10 MB/s with 100 ms (cut_proxy shares one
# rate among all connections and delays each direction by half the round trip). Before each
# run the installed 1.0 (or nothing, for the fresh install) and the home folder are put
# back as the installer left them, then sync; the order turns from round to round.
# Per run: the time from start to the app launched (its log's launch line) and to the
# installer's exit, and the loop's longest stall (the build logs it by phase). Per round
# the ratios delta/full and full/fresh to the launch; then medians with their ranges, the
# stalls per road, the bytes nginx served the delta run against the archive, the delta's
# phases (finding installed files by content; building the tree), whether the delta-updated
# tree equals the full update's byte for byte, and an already-current run (1.0 served again,
# its index kept): its wall time and the part its tree check takes. What durability costs:
# the full update and the update by delta over loopback run once more each round without
# flushing anything (VANTLE_TEST_WITHOUT=durability; the bench build has the test hooks),
# compared to the launch, and the time each durable run spent flushing (its report's
# "flushes=<n>:<ms>ms"). Ends with one line
#   RESULT delta_launch_ratio_rtt=… delta_launch_ratio_loopback=… full_update_launch_vs_fresh=… max_loop_stall_ms=… durable_vs_not_delta=… durable_vs_not_full=…
# (medians; rtt: the 50 MB/s line; the stall: the worst of any run). Asserts nothing.
# ROUNDS (default 3), LINES (default "loopback line50 line10"; a figure of a line left out
# reads n/a), BENCH_WORK (default /tmp/vantle-bench).
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_WORK:-/tmp/vantle-bench}/delta
rounds=${ROUNDS:-3}
read -ra lines <<< "${LINES:-loopback line50 line10}"
mkdir -p "$work"
# shellcheck source=bench/build_env.sh
source "$src/bench/build_env.sh"
relay50=$((port + 11)) relay10=$((port + 12))

rm -rf "$work/bucket" "$work/nginx" "$work"/*.tree
mkdir -p "$work/bucket" "$work/nginx"
bash "$src/tests/support/nginx_bucket.sh" "$work/bucket" "$port" "$pki" "$work/nginx" &
nginx_pid=$!
# The lines: rate in bytes a second, delay each way in milliseconds.
"$relay" "$relay50" "$port" -1 "$work/relayed50" 50000000 25 &
relay50_pid=$!
"$relay" "$relay10" "$port" -1 "$work/relayed10" 10000000 50 &
relay10_pid=$!
trap 'kill $nginx_pid $relay50_pid $relay10_pid 2>/dev/null; wait $nginx_pid $relay50_pid $relay10_pid 2>/dev/null || true' EXIT
for p in "$port" "$relay50" "$relay10"; do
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
for kind in full delta; do
    sed "s|127.0.0.1:$port/|127.0.0.1:$relay50/|g" "$work/manifest.$kind" > "$work/manifest.$kind.line50"
    sed "s|127.0.0.1:$port/|127.0.0.1:$relay10/|g" "$work/manifest.$kind" > "$work/manifest.$kind.line10"
done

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
# run ROAD MANIFEST: puts the installed 1.0 back (nothing for the fresh road) with its home,
# serves MANIFEST, runs the installer; sets secs (to the exit), launch (to the launch),
# stall (the loop's longest, ms), the log file and the bytes nginx served.
run() {
    local without=${3:-}
    rm -rf "$root" "$work/home"
    if [ "$1" = fresh ]; then
        mkdir -p "$work/home"
    else
        cp -a "$work/installed" "$root"
        cp -a "$work/home.installed" "$work/home"
    fi
    cp "$work/$2" "$manifest"
    sync
    local logged t0 t1
    logged=$(stat -c %s "$work/nginx/access.log")
    t0=$(date +%s.%N)
    HOME="$work/home" QT_QPA_PLATFORM=offscreen VANTLE_TEST_WITHOUT="$without" "$installer" >/dev/null 2>&1
    t1=$(date +%s.%N)
    secs=$(echo "$t1 - $t0" | bc)
    log=$(ls "$work"/home/.vantle-store/logs/installer/*.log)
    flush_ms=$(grep -o 'flushes=[0-9]*:[0-9]*ms' "$log" | tail -1 | sed 's/.*://; s/ms//')
    grep -q "설치 완료 (v1.1)" "$log" || { echo "the $1 run to 1.1 did not finish: $log" >&2; exit 1; }
    launch=$(echo "$(stamp_of "$log" 'launchApp ') - $(first_of "$log")" | bc)
    stall=$(grep -o '\[loop\] 가장 긴 멈춤 [0-9]*ms ([^)]*)' "$log" | head -1)
    [ -n "$stall" ] || { echo "no loop figure in $log (a build with VANTLE_LOOP_WATCH=ON is needed)" >&2; exit 1; }
    stall_phase=${stall#*ms (}; stall_phase=${stall_phase%)}
    stall=$(echo "$stall" | grep -o '[0-9]*ms' | tr -d ms)
    served=$(tail -c +$((logged + 1)) "$work/nginx/access.log" | awk '{ s += $10 } END { print s + 0 }')
}
# listing NAME: every entry of the installed bundle (path, type, mode, link; not a folder's
# own length, which depends on its history) and every file's SHA-256, into NAME.tree once
# per run of the benchmark.
listing() {
    [ -s "$work/$1.tree" ] && return 0
    (cd "$root/Corvane.app" && find . -printf '%p %y %m %l\n' | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum) > "$work/$1.tree"
}

declare -A launch_of exit_of road_worst road_where
worst_stall=0 worst_where=""
# one ROAD LINE: runs it and keeps its figures under ROAD.LINE.
one() {
    local road=$1 line=$2 file
    case $road in fresh) file=manifest.delta ;; full) file=manifest.full ;; delta) file=manifest.delta ;; esac
    [ "$line" = loopback ] || file=$file.$line
    run "$road" "$file"
    launch_of[$road.$line]=$launch exit_of[$road.$line]=$secs
    stalls[$road]="${stalls[$road]:-} $stall"
    if [ "$stall" -gt "$worst_stall" ]; then worst_stall=$stall worst_where="$road over $line, in $stall_phase"; fi
    if [ "$stall" -gt "${road_worst[$road]:-0}" ]; then road_worst[$road]=$stall road_where[$road]="over $line, in $stall_phase"; fi
    if [ "$road" = delta ] && [ "$line" = loopback ]; then
        grep -q "\[delta\] 트리 확인" "$log" || { echo "not updated by delta: $log" >&2; exit 1; }
        bytes=$served
        hashing=$(echo "$(stamp_of "$log" '개는 설치된 번들에서') - $(stamp_of "$log" '[delta] 파일 목록 GET')" | bc)
        building=$(echo "$(stamp_of "$log" '[delta] 트리 확인') - $(stamp_of "$log" '개는 설치된 번들에서')" | bc)
        copies=$(grep -o '복사 [0-9]*개' "$log" | head -1)
        listing delta
    fi
    if [ "$road" = full ] && [ "$line" = loopback ]; then listing full; fi
    if [ "$line" = loopback ] && [ "$road" != fresh ]; then flushing[$road]="${flushing[$road]:-} $flush_ms"; fi
    return 0
}
# plain ROAD: the same road over loopback without a single flush, for what durability costs.
plain() {
    local file=manifest.$1
    run "$1" "$file" durability
    [ "$flush_ms" = 0 ] || { echo "the run without durability flushed: $log" >&2; exit 1; }
    launch_of[$1-plain.loopback]=$launch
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

declare -A stalls flushing
runs=()
for line in "${lines[@]}"; do for road in fresh full delta; do runs+=("one $road $line"); done; done
runs+=(current)
[[ " ${lines[*]} " == *" loopback "* ]] && runs+=("plain full" "plain delta")
r_durable_full=() r_durable_delta=()
count=${#runs[@]}
r_loop=() r_rtt=() r_slow=() r_fresh=() r_fresh_rtt=() served_share=() hash_s=() build_s=()
current_s=() check_s=() check_share=()
declare -A launches exits
echo "== delta: $(du -m "$archive" | cut -f1) MiB archive, $changed of 20,000 files rewritten, one added, one removed; $rounds interleaved rounds"
echo "   lines: loopback; line50 = 50 MB/s, 50 ms round trip; line10 = 10 MB/s, 100 ms round trip"
echo "   each cell: seconds to the app launched / to the installer's exit"
printf '%-5s | %-8s | %15s %15s %15s | %8s %8s\n' round line fresh full delta delta/full full/fresh
for r in $(seq "$rounds"); do
    for k in $(seq 0 $((count - 1))); do ${runs[(r + k) % count]}; done
    for line in "${lines[@]}"; do
        ratio=$(echo "${launch_of[delta.$line]} / ${launch_of[full.$line]}" | bc -l)
        vs_fresh=$(echo "${launch_of[full.$line]} / ${launch_of[fresh.$line]}" | bc -l)
        case $line in loopback) r_loop+=("$ratio") r_fresh+=("$vs_fresh") ;; line50) r_rtt+=("$ratio") r_fresh_rtt+=("$vs_fresh") ;; line10) r_slow+=("$ratio") ;; esac
        for road in fresh full delta; do
            launches[$road.$line]="${launches[$road.$line]:-} ${launch_of[$road.$line]}"
            exits[$road.$line]="${exits[$road.$line]:-} ${exit_of[$road.$line]}"
        done
        printf '%-5s | %-8s | %6.2f / %6.2f %6.2f / %6.2f %6.2f / %6.2f | %7.3fx %7.3fx\n' "$r" "$line" \
            "${launch_of[fresh.$line]}" "${exit_of[fresh.$line]}" "${launch_of[full.$line]}" "${exit_of[full.$line]}" \
            "${launch_of[delta.$line]}" "${exit_of[delta.$line]}" "$ratio" "$vs_fresh"
    done
    if [[ " ${lines[*]} " == *" loopback "* ]]; then
        r_durable_full+=("$(echo "${launch_of[full.loopback]} / ${launch_of[full-plain.loopback]}" | bc -l)")
        r_durable_delta+=("$(echo "${launch_of[delta.loopback]} / ${launch_of[delta-plain.loopback]}" | bc -l)")
        printf '%-5s | %-8s | without flushing: full %6.2f, delta %6.2f to the launch\n' "$r" loopback \
            "${launch_of[full-plain.loopback]}" "${launch_of[delta-plain.loopback]}"
    fi
    current_s+=("$cs") check_s+=("$(echo "$check_ms / 1000" | bc -l)") check_share+=("$(echo "$check_ms / 1000 / $cs" | bc -l)")
    served_share+=("$(echo "$bytes / $archive_size" | bc -l)") hash_s+=("$hashing") build_s+=("$building")
done
median() {
    [ $# -gt 0 ] || { printf 'n/a'; return; }
    printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END { printf "%.3f", NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
summary() {
    [ $# -gt 2 ] || { printf '%-52s n/a\n' "$1"; return; }
    printf '%s\n' "${@:3}" | sort -g | awk -v name="$1" -v unit="$2" '{a[NR] = $1} END {
        m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
        printf "%-52s median %.3f%s  range %.3f–%.3f%s\n", name, m, unit, a[1], a[NR], unit }'
}
for line in "${lines[@]}"; do
    for road in fresh full delta; do
        # shellcheck disable=SC2086
        summary "$road over $line: to the launch" s ${launches[$road.$line]}
        # shellcheck disable=SC2086
        summary "$road over $line: to the exit" s ${exits[$road.$line]}
    done
done
summary "delta / full update to the launch, loopback" x "${r_loop[@]}"
summary "delta / full update to the launch, 50 MB/s + 50 ms" x "${r_rtt[@]}"
summary "delta / full update to the launch, 10 MB/s + 100 ms" x "${r_slow[@]}"
summary "full update / fresh install to the launch, loopback" x "${r_fresh[@]}"
summary "full update / fresh install to the launch, 50 MB/s" x "${r_fresh_rtt[@]}"
for road in fresh full delta; do
    # shellcheck disable=SC2086
    summary "loop's longest stall, $road (every line)" ms ${stalls[$road]}
    echo "  its worst: ${road_worst[$road]}ms (${road_where[$road]})"
done
echo "loop's longest stall of all: ${worst_stall}ms ($worst_where)"
summary "full update durable / without flushing, to the launch" x "${r_durable_full[@]}"
summary "delta durable / without flushing, to the launch" x "${r_durable_delta[@]}"
for road in full delta; do
    # shellcheck disable=SC2086
    summary "time spent flushing, $road update (loopback)" ms ${flushing[$road]:-}
done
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
echo "RESULT delta_launch_ratio_rtt=$(median "${r_rtt[@]}") delta_launch_ratio_loopback=$(median "${r_loop[@]}") full_update_launch_vs_fresh=$(median "${r_fresh[@]}") max_loop_stall_ms=$worst_stall durable_vs_not_delta=$(median "${r_durable_delta[@]}") durable_vs_not_full=$(median "${r_durable_full[@]}")"
rm -rf "$root" "$work/home" "$work/installed" "$work/home.installed"
