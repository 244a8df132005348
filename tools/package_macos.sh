#!/usr/bin/env bash
# tools/package_macos.sh [--adhoc]: the shipping installer for macOS, one disk image per
# architecture, built natively on a Mac of that architecture against Homebrew's Qt and
# libraries (its bottles are single-architecture, so a universal link cannot be made
# from them):
#   build → macdeployqt of the same Qt → signing (hardened runtime, secure timestamp) →
#   notarization and stapling of the app → DMG → signing, notarization and stapling of
#   the DMG → self-checks, among them that no bundled binary needs a newer macOS than
#   Info.plist's LSMinimumSystemVersion.
# --adhoc: ad-hoc signature, no notarization, no secrets (CI exercises packaging with it).
# Inputs (environment):
#   VANTLE_SIGNING_IDENTITY  "Developer ID Application: … (TEAMID)" in the keychain
#   VANTLE_NOTARY_PROFILE    a notarytool keychain profile (xcrun notarytool store-credentials)
#   VANTLE_RELEASE_PUBLIC_KEYS (optional) release keys to build in; see README
#   VANTLE_TEAM_ID           (optional) the Team ID new bundles must be signed by; default
#                            the one in VANTLE_SIGNING_IDENTITY
#   QT_PREFIX                (optional) the Qt to build and deploy with; default Homebrew's qtbase
#   DEPS_PREFIX              (optional) ':'-separated prefixes of QCoro, OpenSSL, curl, zstd and
#                            libarchive; default Homebrew's (keg-only ones are not found otherwise)
#   DEPLOYMENT_TARGET        (optional) the oldest macOS to ship for; default per architecture:
#                            arm64 15.0 (Homebrew's Apple-silicon bottles are built for the
#                            runner's macOS, 15), x86_64 14.0; lower it only with libraries
#                            built here for that macOS (see README, "On a Mac")
set -euo pipefail
if [ "$(uname -s)" != Darwin ]; then
    echo "./dev package builds the macOS installer and runs only on macOS (here: $(uname -s))." >&2
    echo "It needs Xcode, Homebrew's qtbase and libraries, a Developer ID certificate and a notary profile." >&2
    exit 2
fi
adhoc=false
[ "${1:-}" = "--adhoc" ] && adhoc=true
if ! $adhoc; then
    : "${VANTLE_SIGNING_IDENTITY:?set VANTLE_SIGNING_IDENTITY to the Developer ID Application identity}"
    : "${VANTLE_NOTARY_PROFILE:?set VANTLE_NOTARY_PROFILE to a notarytool keychain profile}"
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/package
out=$root/build/dist
arch=$(uname -m)
case "$arch" in
    arm64) target=${DEPLOYMENT_TARGET:-15.0} ;;
    *) target=${DEPLOYMENT_TARGET:-14.0} ;;
esac
qt=${QT_PREFIX:-$(brew --prefix qtbase)}
# The OpenSSL curl itself links (configure refuses another major): one libssl in the package.
ssl=$(brew deps curl | grep -m1 -E '^openssl@[0-9]+$')
deps=${DEPS_PREFIX:-$(brew --prefix qcoro6):$(brew --prefix "$ssl"):$(brew --prefix curl):$(brew --prefix libarchive):$(brew --prefix zstd)}
# The team whose Developer ID signs the app: a new bundle must carry its signature. Taken
# from the identity's "(TEAMID)"; ad-hoc packages have none.
team=${VANTLE_TEAM_ID:-}
if ! $adhoc && [ -z "$team" ]; then
    team=$(sed -n 's/.*(\([A-Z0-9]\{10\}\))$/\1/p' <<<"$VANTLE_SIGNING_IDENTITY")
    [ -n "$team" ] || { echo "no Team ID in VANTLE_SIGNING_IDENTITY: set VANTLE_TEAM_ID" >&2; exit 1; }
fi
macdeployqt=$qt/bin/macdeployqt
[ -x "$macdeployqt" ] || { echo "no macdeployqt in $qt/bin: QT_PREFIX must be the Qt the build uses" >&2; exit 1; }
version=$(sed -n 's/^project(VantleStore VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
app=$build/VantleStore.app
dmg=$out/VantleStore-$version-$arch.dmg
rm -rf "$build" "$out"
mkdir -p "$out"

# notarize PATH: submits and waits; notarytool exits 0 for some rejections and non-zero for
# others, so its status and log are printed on every outcome before the verdict.
notarize() {
    local result status id rc=0
    result=$(xcrun notarytool submit "$1" --keychain-profile "$VANTLE_NOTARY_PROFILE" --wait --output-format json) || rc=$?
    status=$(plutil -extract status raw -o - - <<<"$result" 2>/dev/null || echo unknown)
    id=$(plutil -extract id raw -o - - <<<"$result" 2>/dev/null || true)
    echo "notarization of $1: $status (notarytool exit $rc)${id:+, submission $id}" >&2
    if [ "$status" != Accepted ] || [ "$rc" -ne 0 ]; then
        [ -n "$result" ] && echo "$result" >&2
        [ -n "$id" ] && xcrun notarytool log "$id" --keychain-profile "$VANTLE_NOTARY_PROFILE" >&2 || true
        exit 1
    fi
}

sign() {  # sign PATH [codesign options]
    local path=$1; shift
    if $adhoc; then
        codesign --force --sign - "$@" "$path"
    else
        codesign --force --options runtime --timestamp --sign "$VANTLE_SIGNING_IDENTITY" "$@" "$path"
    fi
}

# On the command line the prefix path is a CMake list (";"); in the environment it is ":".
echo "== $arch build for macOS $target and later"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTLE_BUILD_TESTS=OFF -DVANTLE_BUILD_BENCH=OFF \
    -DCMAKE_OSX_ARCHITECTURES="$arch" -DCMAKE_OSX_DEPLOYMENT_TARGET="$target" -DCMAKE_PREFIX_PATH="$qt;${deps//:/;}" \
    -DVANTLE_RELEASE_PUBLIC_KEYS="${VANTLE_RELEASE_PUBLIC_KEYS:-}" -DVANTLE_TEAM_ID="$team"
cmake --build "$build"

echo "== Qt frameworks and libraries into the bundle ($macdeployqt)"
"$macdeployqt" "$app" -always-overwrite

echo "== every bundled binary runs on the declared macOS"
minimum=$(/usr/libexec/PlistBuddy -c 'Print :LSMinimumSystemVersion' "$app/Contents/Info.plist")
too_new=0
while IFS= read -r -d '' file; do
    file -b "$file" | grep -q 'Mach-O' || continue
    # LC_BUILD_VERSION's minos, or the older LC_VERSION_MIN_MACOSX's version.
    needs=$(otool -l "$file" | awk '/LC_BUILD_VERSION/ {b=1} b && /minos/ {print $2; exit}
                                    /LC_VERSION_MIN_MACOSX/ {v=1} v && /version/ {print $2; exit}')
    [ -n "$needs" ] || continue
    if [ "$(printf '%s\n%s\n' "$needs" "$minimum" | sort -V | tail -1)" != "$minimum" ]; then
        echo "needs macOS $needs, newer than LSMinimumSystemVersion $minimum: ${file#$app/}" >&2
        too_new=1
    fi
done < <(find "$app" -type f -print0)
[ $too_new -eq 0 ] || { echo "raise DEPLOYMENT_TARGET or build against older libraries" >&2; exit 1; }

echo "== nothing in the bundle still points into the build machine's Homebrew"
brew_prefix=$(brew --prefix)
outside=0
while IFS= read -r -d '' file; do
    file -b "$file" | grep -q 'Mach-O' || continue
    # Linked libraries (otool -L) and run-path entries (LC_RPATH).
    if otool -L "$file" | tail -n +2 | grep -Eq "($brew_prefix|/usr/local/(opt|Cellar)|/opt/homebrew)/" ||
        otool -l "$file" | awk '/LC_RPATH/ {r=1} r && /path / {print $2; r=0}' | grep -Eq "^($brew_prefix|/usr/local/(opt|Cellar)|/opt/homebrew)/"; then
        echo "names a Homebrew path: ${file#$app/}" >&2
        otool -L "$file" | grep -E "$brew_prefix|/usr/local/(opt|Cellar)|/opt/homebrew" >&2 || true
        outside=1
    fi
done < <(find "$app" -type f -print0)
[ $outside -eq 0 ] || { echo "macdeployqt left Homebrew paths: the app would not start on a Mac without them" >&2; exit 1; }
echo "== one TLS library: exactly one libssl and one libcrypto in the bundle"
for lib in libssl libcrypto; do
    copies=$(find "$app" -name "$lib.*dylib" -type f | wc -l | tr -d ' ')
    [ "$copies" = 1 ] || { echo "expected one $lib, the bundle has $copies:" >&2; find "$app" -name "$lib.*dylib" >&2; exit 1; }
done
archs=$(lipo -archs "$app/Contents/MacOS/VantleStore")
[ "$archs" = "$arch" ] || { echo "expected $arch only, the program has: $archs" >&2; exit 1; }

echo "== signing, inside out"
find "$app/Contents" \( -name '*.dylib' -o -name '*.framework' \) -prune -print0 | while IFS= read -r -d '' item; do
    sign "$item"
done
sign "$app"
codesign --verify --deep --strict --verbose=2 "$app"

if ! $adhoc; then
    echo "== notarization of the app, stapled before it goes into the disk image"
    ditto -c -k --keepParent --noqtn --noacl "$app" "$build/VantleStore.zip"
    notarize "$build/VantleStore.zip"
    xcrun stapler staple "$app"
fi

echo "== disk image"
staging=$build/dmg
mkdir -p "$staging"
ditto --noqtn --noacl "$app" "$staging/VantleStore.app"
ln -s /Applications "$staging/Applications"
# hdiutil fails now and then with "Resource busy" while Spotlight or an antivirus holds
# the new image: tried again, a few times, a few seconds apart.
for attempt in 1 2 3 4 5; do
    if hdiutil create -volname "Vantle Store" -srcfolder "$staging" -ov -format UDZO "$dmg" 2>"$build/hdiutil.err"; then
        break
    fi
    cat "$build/hdiutil.err" >&2
    grep -q "Resource busy" "$build/hdiutil.err" && [ $attempt -lt 5 ] || exit 1
    sleep $((attempt * 3))
done
sign "$dmg"

if ! $adhoc; then
    echo "== notarization of the disk image"
    notarize "$dmg"
    xcrun stapler staple "$dmg"
fi

echo "== self-checks"
mounted=$(mktemp -d)
hdiutil attach -nobrowse -readonly -mountpoint "$mounted" "$dmg" >/dev/null
trap 'hdiutil detach "$mounted" >/dev/null 2>&1 || true' EXIT
codesign --verify --deep --strict --verbose=2 "$mounted/VantleStore.app"
if ! $adhoc; then
    xcrun stapler validate "$mounted/VantleStore.app"
    spctl -a -vv "$mounted/VantleStore.app"
    spctl -a -vv -t open --context context:primary-signature "$dmg"
    xcrun stapler validate "$dmg"
fi
echo "ready: $dmg"
