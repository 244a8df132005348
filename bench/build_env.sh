# Sourced by the benchmarks after setting build and src: the build's installer, publisher
# and the bucket it is baked to (the build's cache holds what it was configured with), and
# the loopback certificates the bucket's nginx presents.
pki=$build/test-pki
bash "$src/tests/support/make_pki.sh" "$pki"
cache_var() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
base=$(cache_var VANTLE_MANIFEST_BASE_URL)
root=$(cache_var VANTLE_INSTALL_ROOT)
port=${base##*:}; port=${port%%/*}
installer=$build/VantleStore.app/Contents/MacOS/VantleStore
publish=$build/tools/vantle-publish
relay=$build/bench/cut_proxy
