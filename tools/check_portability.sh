#!/usr/bin/env bash
# tools/check_portability.sh [SRC_DIR]: fails when a Linux-only interface is used in the
# installer's source outside a Linux branch (#if…Q_OS_LINUX / __linux__ … #endif), so the
# macOS build keeps compiling. Comments are not looked at.
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}

# The Linux-only names, one place.
LINUX_ONLY='pipe2|SOCK_CLOEXEC|SOCK_NONBLOCK|accept4|dup3|prctl|PR_SET_PDEATHSIG|/proc/|unshare|renameat2|RENAME_EXCHANGE|RENAME_NOREPLACE|O_PATH|O_TMPFILE|epoll_[a-z]+|inotify_[a-z]+|signalfd|eventfd|memfd_create|statx|getrandom|sendfile|splice|fallocate|syncfs|sched_setaffinity|linux/'

status=0
while IFS= read -r -d '' file; do
    awk -v names="$LINUX_ONLY" -v file="$file" '
        function strip(line) { sub(/\/\/.*/, "", line); return line }
        # depth of #if nesting; linuxAt[d] is 1 when branch d (or an outer one) is Linux-only
        /^[ \t]*#[ \t]*if/ {
            depth++
            linux[depth] = linux[depth - 1] || ($0 ~ /Q_OS_LINUX|__linux__/ && $0 !~ /!/)
            next
        }
        /^[ \t]*#[ \t]*(elif|else)/ { linux[depth] = linux[depth - 1] || ($0 ~ /elif.*(Q_OS_LINUX|__linux__)/); next }
        /^[ \t]*#[ \t]*endif/ { depth--; next }
        {
            line = strip($0)
            if (line ~ /^[ \t]*\*/ || line ~ /^[ \t]*\/\*/) next
            if (!linux[depth] && match(line, "(^|[^A-Za-z0-9_])(" names ")")) {
                printf "%s:%d: Linux-only outside a Linux branch: %s\n", file, NR, $0
                bad = 1
            }
        }
        END { exit bad }
    ' "$file" || status=1
done < <(find "$src" -name '*.cpp' -o -name '*.h' -o -name '*.mm' | tr '\n' '\0')
[ $status -eq 0 ] && echo "portability: no Linux-only interface outside a Linux branch in $src"
exit $status
