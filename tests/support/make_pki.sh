#!/usr/bin/env bash
# make_pki.sh DIR: a throw-away CA with a loopback server certificate (ca.pem,
# server.pem, server.key), and a second, untrusted CA's server certificate
# (rogue-server.pem, rogue-server.key). Kept when already there.
set -euo pipefail
out=$1
[ -f "$out/server.pem" ] && [ -f "$out/rogue-server.pem" ] && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
issue() {  # issue NAME CN
    key "$1-ca.key"
    openssl req -x509 -new -key "$1-ca.key" -out "$1-ca.pem" -days 30 -subj "/CN=$2" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    key "$1-server.key"
    openssl req -new -key "$1-server.key" -out "$1-server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext
    openssl x509 -req -in "$1-server.csr" -CA "$1-ca.pem" -CAkey "$1-ca.key" -CAcreateserial \
        -out "$1-server.pem" -days 30 -extfile ext 2>/dev/null
}
issue trusted "Vantle Test CA"
issue rogue "Untrusted Test CA"
mkdir -p "$out"
cp trusted-server.pem "$out/server.pem.tmp" && mv "$out/server.pem.tmp" "$out/server.pem"
cp trusted-server.key "$out/server.key"
cp trusted-ca.pem "$out/ca.pem"
cp rogue-server.key "$out/rogue-server.key"
cp rogue-server.pem "$out/rogue-server.pem"
