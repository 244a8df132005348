#!/usr/bin/env bash
# package_refusal_test.sh ROOT: `./dev package` away from macOS refuses with exit 2 and a
# reason, even where neither nproc nor dpkg exists (as on a Mac).
set -uo pipefail
root=$1
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
for tool in bash env dirname uname cat sed grep id printf sysctl; do
    path=$(command -v "$tool") && ln -s "$path" "$bin/$tool"
done
output=$(PATH=$bin "$root/dev" package 2>&1)
status=$?
echo "$output"
[ "$status" -eq 2 ] && grep -q "runs only on macOS" <<<"$output"
