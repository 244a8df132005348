#!/usr/bin/env bash
# tools/check_portability.sh [DIR...]: fails when a Linux-only interface is used in C++
# sources outside a Linux branch (#ifdef Q_OS_LINUX / #if defined(__linux__) … #endif, or
# the #else of #ifndef Q_OS_LINUX), so the macOS build keeps compiling. Comments and
# string literals are not looked at: a program named in a string does not stop a build.
# Default: the installer, its tests, tools and benchmarks.
set -euo pipefail
root="$(dirname "$0")/.."
if [ $# -eq 0 ]; then set -- "$root/src" "$root/tests" "$root/tools" "$root/bench"; fi

# The Linux-only names, one place.
LINUX_ONLY='pipe2|SOCK_CLOEXEC|SOCK_NONBLOCK|accept4|dup3|prctl|PR_SET_PDEATHSIG|/proc/|unshare|renameat2|RENAME_EXCHANGE|RENAME_NOREPLACE|O_PATH|O_TMPFILE|epoll_[a-z]+|inotify_[a-z]+|signalfd|eventfd|memfd_create|statx|getrandom|sendfile|splice|fallocate|syncfs|sched_setaffinity|linux/'

status=0
for src in "$@"; do
    while IFS= read -r -d '' file; do
        awk -v names="$LINUX_ONLY" -v file="$file" '
            function strip(line) {
                gsub(/"([^"\\]|\\.)*"/, "\"\"", line)
                sub(/\/\/.*/, "", line)
                return line
            }
            # linux[d]: branch d (or an outer one) is Linux-only; elseLinux[d]: its #else is
            /^[ \t]*#[ \t]*if/ {
                depth++
                mentions = $0 ~ /Q_OS_LINUX|__linux__/
                negated = $0 ~ /^[ \t]*#[ \t]*ifndef/ || $0 ~ /!/
                linux[depth] = linux[depth - 1] || (mentions && !negated)
                elseLinux[depth] = mentions && negated
                next
            }
            /^[ \t]*#[ \t]*elif/ {
                linux[depth] = linux[depth - 1] || ($0 ~ /Q_OS_LINUX|__linux__/ && $0 !~ /!/)
                elseLinux[depth] = 0
                next
            }
            /^[ \t]*#[ \t]*else/ { linux[depth] = linux[depth - 1] || elseLinux[depth]; next }
            /^[ \t]*#[ \t]*endif/ { depth--; next }
            {
                line = strip($0)
                if (line ~ /^[ \t]*\*/ || line ~ /^[ \t]*\/\*/) next
                if (linux[depth]) next
                # Each occurrence of a name as a whole word ("spliced" is not "splice");
                # a name ending in "/" is a path prefix.
                rest = line
                while (match(rest, "(^|[^A-Za-z0-9_])(" names ")")) {
                    found = substr(rest, RSTART, RLENGTH)
                    after = substr(rest, RSTART + RLENGTH, 1)
                    if (found ~ /\/$/ || after !~ /[A-Za-z0-9_]/) {
                        printf "%s:%d: Linux-only outside a Linux branch: %s\n", file, NR, $0
                        bad = 1
                        break
                    }
                    rest = substr(rest, RSTART + RLENGTH)
                }
            }
            END { exit bad }
        ' "$file" || status=1
    done < <(find "$src" \( -name '*.cpp' -o -name '*.h' -o -name '*.mm' \) -print0)
done
[ $status -eq 0 ] && echo "portability: no Linux-only interface outside a Linux branch in $*"
exit $status
