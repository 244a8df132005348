#!/usr/bin/env bash
# make_test_keys.sh DIR: the two release keys a keyed test build trusts, DIR/a.key and
# DIR/b.key (made once, mode 0600); prints their public keys comma-separated, as the
# build setting VANTLE_RELEASE_PUBLIC_KEYS takes them. Needs an OpenSSL with Ed25519.
set -euo pipefail
dir=$1
mkdir -p "$dir"
public=()
for name in a b; do
    if [ ! -f "$dir/$name.key" ]; then
        openssl genpkey -algorithm ed25519 -out "$dir/$name.key.tmp" 2>/dev/null
        chmod 600 "$dir/$name.key.tmp"
        mv "$dir/$name.key.tmp" "$dir/$name.key"
    fi
    # The last 32 bytes of the DER public key are the raw key.
    public+=("$(openssl pkey -in "$dir/$name.key" -pubout -outform DER | tail -c 32 | base64)")
done
IFS=,
echo "${public[*]}"
