#!/usr/bin/env bash
# tools/package_macos.sh: the shipping installer for macOS, ready to hand to users.
#   universal build (arm64 + x86_64) → macdeployqt → code signing (hardened runtime,
#   secure timestamp) → DMG → notarization (notarytool) → stapling → self-checks.
# Inputs (environment):
#   VANTLE_SIGNING_IDENTITY  "Developer ID Application: … (TEAMID)" in the keychain
#   VANTLE_NOTARY_PROFILE    a notarytool keychain profile (xcrun notarytool store-credentials)
#   VANTLE_RELEASE_PUBLIC_KEYS (optional) release keys to build in; see README
#   QT_PREFIX                (optional) a universal Qt; else qmake6/qmake on PATH decides
#   DEPS_PREFIX              (optional) ';'-separated prefixes of universal QCoro, OpenSSL,
#                            curl and libarchive (keg-only in Homebrew: not found by default)
set -euo pipefail
if [ "$(uname -s)" != Darwin ]; then
    echo "./dev package builds the macOS installer and runs only on macOS (here: $(uname -s))." >&2
    echo "It needs Xcode, a universal Qt, a Developer ID certificate and a notary profile." >&2
    exit 2
fi
: "${VANTLE_SIGNING_IDENTITY:?set VANTLE_SIGNING_IDENTITY to the Developer ID Application identity}"
: "${VANTLE_NOTARY_PROFILE:?set VANTLE_NOTARY_PROFILE to a notarytool keychain profile}"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/package
out=$root/build/dist
version=$(sed -n 's/^project(VantleStore VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
app=$build/VantleStore.app
dmg=$out/VantleStore-$version.dmg
rm -rf "$build" "$out"
mkdir -p "$out"

echo "== universal build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTLE_BUILD_TESTS=OFF -DVANTLE_BUILD_BENCH=OFF \
    -DCMAKE_OSX_ARCHITECTURES="arm64;x86_64" -DCMAKE_PREFIX_PATH="${QT_PREFIX:-}${QT_PREFIX:+;}${DEPS_PREFIX:-}" \
    -DVANTLE_RELEASE_PUBLIC_KEYS="${VANTLE_RELEASE_PUBLIC_KEYS:-}"
cmake --build "$build"

echo "== Qt frameworks into the bundle"
macdeployqt "$app" -always-overwrite

echo "== signing (hardened runtime, secure timestamp), inside out"
find "$app/Contents" \( -name '*.dylib' -o -name '*.framework' \) -prune -print0 |
    xargs -0 -I{} codesign --force --options runtime --timestamp --sign "$VANTLE_SIGNING_IDENTITY" {}
codesign --force --options runtime --timestamp --sign "$VANTLE_SIGNING_IDENTITY" "$app"

echo "== disk image"
staging=$build/dmg
mkdir -p "$staging"
cp -R "$app" "$staging/"
ln -s /Applications "$staging/Applications"
hdiutil create -volname "Vantle Store" -srcfolder "$staging" -ov -format UDZO "$dmg"
codesign --force --timestamp --sign "$VANTLE_SIGNING_IDENTITY" "$dmg"

echo "== notarization"
xcrun notarytool submit "$dmg" --keychain-profile "$VANTLE_NOTARY_PROFILE" --wait
xcrun stapler staple "$dmg"
xcrun stapler staple "$app"

echo "== self-checks"
archs=$(lipo -archs "$app/Contents/MacOS/VantleStore")
echo "architectures: $archs"
case "$archs" in *arm64*x86_64*|*x86_64*arm64*) ;; *) echo "not universal: $archs" >&2; exit 1 ;; esac
codesign --verify --deep --strict --verbose=2 "$app"
spctl -a -vv "$app"
spctl -a -vv -t open --context context:primary-signature "$dmg"
xcrun stapler validate "$dmg"
echo "ready: $dmg"
