#!/usr/bin/env bash
# bench/run.sh BUILD_DIR [download|install|all]: prints figures; asserts nothing.
set -euo pipefail
build=$(cd "$1" && pwd) what=${2:-all}
src=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_WORK:-/tmp/vantle-bench}
mkdir -p "$work"
pki=$build/test-pki
bash "$src/tests/support/make_pki.sh" "$pki"
# The installer of this build is baked to the bucket's URL, port included; the build's
# cache holds what it was configured with.
cache_var() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
base=$(cache_var VANTLE_MANIFEST_BASE_URL)
root=$(cache_var VANTLE_INSTALL_ROOT)
port=${base##*:}; port=${port%%/*}
mkdir -p "$work/bucket" "$work/nginx"
bash "$src/tests/support/nginx_bucket.sh" "$work/bucket" "$port" "$pki" "$work/nginx" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null; wait $nginx_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
export HOME=$work/home
mkdir -p "$HOME"

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
# time_cpu CMD...: prints "wall cpu" seconds of the command and its children
time_cpu() {
    /usr/bin/time -o "$work/time.txt" -f '%e %U %S' "$@" >/dev/null 2>&1
    awk '{printf "%.3f %.3f\n", $1, $2+$3}' "$work/time.txt"
}

bench_download() {
    local runs=${RUNS:-5}
    for size in 64 1024; do
        local f=$work/bucket/blob-$size.bin
        [ -f "$f" ] || head -c $((size * 1048576)) /dev/urandom > "$f"
    done
    local sha
    sha=$(sha256sum "$work/bucket/blob-1024.bin" | cut -d' ' -f1)
    local url=$base/blob-1024.bin dest=$work/out.bin
    echo "== download: 1 GiB over HTTPS on loopback, medians of $runs =="
    local ours=() ours_cpu=() curl_o=() curl_o_cpu=() curl_sha=() curl_sha_cpu=()
    for _ in $(seq "$runs"); do
        read -r w c < <(time_cpu "$build/bench/download_bench" "$url" "$dest" "$sha"); ours+=("$w"); ours_cpu+=("$c")
        read -r w c < <(time_cpu curl -s --cacert "$pki/ca.pem" -o "$dest" "$url"); curl_o+=("$w"); curl_o_cpu+=("$c")
        read -r w c < <(time_cpu bash -c "curl -s --cacert '$pki/ca.pem' '$url' | sha256sum"); curl_sha+=("$w"); curl_sha_cpu+=("$c")
    done
    local mo mc ms oc cc
    mo=$(printf '%s\n' "${ours[@]}" | median); mc=$(printf '%s\n' "${curl_o[@]}" | median); ms=$(printf '%s\n' "${curl_sha[@]}" | median)
    oc=$(printf '%s\n' "${ours_cpu[@]}" | median); cc=$(printf '%s\n' "${curl_o_cpu[@]}" | median)
    awk -v o="$mo" -v c="$mc" -v s="$ms" -v oc="$oc" -v cc="$cc" 'BEGIN {
        printf "installer downloader : %6.3f s  %6.1f MiB/s  cpu %.2f s/GiB\n", o, 1024/o, oc
        printf "curl -o              : %6.3f s  %6.1f MiB/s  cpu %.2f s/GiB\n", c, 1024/c, cc
        printf "curl | sha256sum     : %6.3f s  %6.1f MiB/s\n", s, 1024/s
        printf "throughput vs curl -o: %.2fx   vs curl|sha256sum: %.2fx   cpu vs curl -o: %.2fx\n", c/o, s/o, oc/cc
    }'
    for size in 64 1024; do
        local line
        line=$("$build/bench/download_bench" "$base/blob-$size.bin" "$dest" | tail -1)
        echo "peak memory, $size MiB archive: ${line##*peak_rss_mib=} MiB"
    done
    rm -f "$dest"
}

case $what in
    download) bench_download ;;
    install) bash "$src/bench/install_bench.sh" "$build" "$work" "$base" "$pki" "$root" ;;
    all) bench_download; bash "$src/bench/install_bench.sh" "$build" "$work" "$base" "$pki" "$root" ;;
esac
