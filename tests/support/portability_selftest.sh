#!/usr/bin/env bash
# portability_selftest.sh CHECK: the portability check fails on what it must and passes
# the rest, each case a file of its own in a scratch folder.
set -uo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

expect() {  # expect EXIT NAME SOURCE
    local want=$1 name=$2
    mkdir -p "$work/$name/support"
    printf '%s\n' "$3" > "$work/$name/support/planted.cpp"
    bash "$check" "$work/$name" > "$work/$name.out" 2>&1
    local got=$?
    if [ "$got" != "$want" ]; then
        echo "FAIL $name: exit $got, expected $want"; cat "$work/$name.out"; failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

expect 1 unguarded-call $'#include <sys/prctl.h>\nvoid f() { ::prctl(PR_SET_PDEATHSIG, 15); }'
expect 1 under-ifndef-linux $'#ifndef Q_OS_LINUX\nvoid f() { ::prctl(PR_SET_PDEATHSIG, 15); }\n#endif'
expect 1 under-not-defined $'#if !defined(__linux__)\nint f() { return ::eventfd(0, 0); }\n#endif'
expect 1 after-linux-branch $'#ifdef Q_OS_LINUX\n#endif\nint f() { return ::eventfd(0, 0); }'
expect 0 under-ifdef-linux $'#ifdef Q_OS_LINUX\n#include <sys/prctl.h>\nvoid f() { ::prctl(PR_SET_PDEATHSIG, 15); }\n#endif'
expect 0 else-of-ifndef $'#ifndef Q_OS_LINUX\nvoid f() {}\n#else\nvoid f() { ::prctl(PR_SET_PDEATHSIG, 15); }\n#endif'
expect 0 strings-and-words $'// prctl in a comment\nauto p = run("unshare", {"--mount"});\nconst char* w = "spliced"; int spliced = 0;'

exit $((failures > 0))
