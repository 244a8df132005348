#!/usr/bin/env bash
# bench/install_bench.sh BUILD WORK BASE_URL PKI INSTALL_ROOT: a whole fresh installation of a ~1 GiB
# archive of ~20,000 files against the shell baseline (curl -o + sha256sum + the same
# zip tool + mv); the already-current road; start-up to the first drawn frame; and the
# installer's peak resident memory. Prints figures only.
set -euo pipefail
build=$1 work=$2 base=$3 pki=$4 root=$5
runs=${RUNS:-3}
app=$work/big/Corvane.app
if [ ! -f "$work/bucket/corvane/manifest.macos.json" ] || [ ! -d "$app" ]; then
    echo "(making a 1 GiB app of 20,000 files and publishing it; once per work folder)"
    rm -rf "$work/big"
    mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
    printf '<plist><dict><key>CFBundleExecutable</key><string>Corvane</string><key>CFBundleShortVersionString</key><string>9.0</string></dict></plist>\n' \
        > "$app/Contents/Info.plist"
    printf '#!/bin/sh\nexit 0\n' > "$app/Contents/MacOS/Corvane"
    chmod +x "$app/Contents/MacOS/Corvane"
    (cd "$app/Contents/Resources" && head -c $((1024 * 1048576)) /dev/urandom | split -b 53687 -a 5 - part-)
    "$build/tools/vantle-publish" --bundle "$app" --bucket "$work/bucket" --name Corvane --base-url "$base" --force >/dev/null
fi
archive_url=$(sed -n 's/.*"url": "\(.*\)".*/\1/p' "$work/bucket/corvane/manifest.macos.json")
installer=$build/VantleStore.app/Contents/MacOS/VantleStore
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
stamp_s() { date -d "$1" +%s.%N; }

fresh=() done_at=() baseline=() current=() rss=()
for _ in $(seq "$runs"); do
    rm -rf "$root" "$work/home" "$work/base"
    mkdir -p "$work/home"
    /usr/bin/time -o "$work/time.txt" -f '%e %M' env HOME="$work/home" QT_QPA_PLATFORM=offscreen "$installer" >/dev/null 2>&1
    read -r wall kb < "$work/time.txt"
    fresh+=("$wall"); rss+=("$kb")
    log=$(ls "$work"/home/.vantle-store/logs/installer/*.log)
    start=$(sed -n '1s/^\[\([^]]*\)\].*/\1/p' "$log")
    done_line=$(grep -m1 'InstallStage.done' "$log" | sed 's/^\[\([^]]*\)\].*/\1/')
    done_at+=("$(echo "$(stamp_s "$done_line") - $(stamp_s "$start")" | bc)")

    /usr/bin/time -o "$work/time.txt" -f '%e' env HOME="$work/home" QT_QPA_PLATFORM=offscreen "$installer" >/dev/null 2>&1
    current+=("$(cat "$work/time.txt")")

    mkdir -p "$work/base/x" "$work/base/root"
    /usr/bin/time -o "$work/time.txt" -f '%e' bash -c "
        curl -s --cacert '$pki/ca.pem' -o '$work/base/a.zip' '$archive_url' &&
        sha256sum '$work/base/a.zip' >/dev/null &&
        bsdtar -x -f '$work/base/a.zip' -C '$work/base/x' --no-same-owner &&
        mv '$work/base/x/Corvane.app' '$work/base/root/Corvane.app'"
    baseline+=("$(cat "$work/time.txt")")
done
frames=()
for _ in $(seq 5); do
    t0=$(date +%s%N)
    line=$(QT_QPA_PLATFORM=offscreen "$build/bench/startup_bench" | grep first_frame_ns)
    frames+=("$(( (${line#first_frame_ns=} - t0) / 1000000 ))")
done
f=$(printf '%s\n' "${fresh[@]}" | median); d=$(printf '%s\n' "${done_at[@]}" | median)
b=$(printf '%s\n' "${baseline[@]}" | median); c=$(printf '%s\n' "${current[@]}" | median)
m=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1); fr=$(printf '%s\n' "${frames[@]}" | median)
size=$(du -sm "$work/bucket/corvane/"*.zip | cut -f1 | head -1)
echo "== install: archive ${size} MiB, $(find "$app" -type f | wc -l) files, medians of $runs"
awk -v f="$f" -v d="$d" -v b="$b" -v c="$c" -v m="$m" -v fr="$fr" 'BEGIN {
    printf "fresh installation, start to exit    : %6.2f s (includes the 600 ms before exit)\n", f
    printf "fresh installation, start to done    : %6.2f s\n", d
    printf "shell baseline (curl+sha256sum+bsdtar+mv): %6.2f s\n", b
    printf "ratio start-to-done / baseline       : %6.2fx\n", d/b
    printf "already current, start to exit       : %6.2f s (includes the 600 ms before exit)\n", c
    printf "start to first drawn frame           : %6d ms\n", fr
    printf "peak resident memory, fresh install  : %6.1f MiB\n", m/1024
}'
rm -rf "$work/base"
