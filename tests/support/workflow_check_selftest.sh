#!/usr/bin/env bash
# workflow_check_selftest.sh CHECK: the workflow check fails on each planted fault and
# passes a sound file, each case a workflow of its own in a scratch folder.
set -uo pipefail
check=$1
python3 -c 'import yaml' 2>/dev/null || { echo "skipped: PyYAML is not installed (python3 -m pip install pyyaml)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect EXIT NAME PROBLEM-TEXT (empty for none) WORKFLOW
expect() {
    local want=$1 name=$2 problem=$3
    printf '%s\n' "$4" > "$work/$name.yml"
    python3 "$check" "$work/$name.yml" > "$work/$name.out" 2>&1
    local got=$?
    if [ "$got" != "$want" ] || { [ -n "$problem" ] && ! grep -qF "$problem" "$work/$name.out"; }; then
        echo "FAIL $name: exit $got, expected $want with \"$problem\""; cat "$work/$name.out"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

sound='name: t
on: [push]
jobs:
  build:
    strategy:
      matrix:
        runner: [macos-15, macos-15-intel]
        keys: [a, b]
    runs-on: ${{ matrix.runner }}
    steps:
      - uses: actions/checkout@v6
      - run: |
          brew install cmake qtbase qcoro6
          echo "CMAKE_PREFIX_PATH=$(brew --prefix qtbase):$(brew --prefix qcoro6)" >> "$GITHUB_ENV"
      - if: matrix.keys == '"'a'"' && github.event_name != '"'pull_request'"'
        run: echo "${{ runner.os }} ${{ format('"'{0}'"', matrix.keys) }}"'

expect 0 sound "" "$sound"
expect 1 unknown-step-key 'unknown key "runs"' "${sound/        run: echo/        runs: echo}"
expect 1 unknown-job-key 'unknown key "run-on"' "${sound/    runs-on:/    run-on: macos-15
    runs-on:}"
expect 1 retired-label 'runner label "macos-13" was retired' "${sound/macos-15-intel/macos-13}"
expect 1 unknown-label 'unknown runner label "macos-15-arm"' "${sound/macos-15-intel/macos-15-arm}"
expect 1 unclosed-expression 'bad expression' "${sound/\${{ runner.os \}\}/\${{ runner.os}"
expect 1 bad-expression 'unclosed "("' "${sound/format(/format((}"
expect 1 unknown-context 'unknown context "matrx"' "${sound/matrix.keys ==/matrx.keys ==}"
expect 1 missing-matrix-key 'matrix has no "key"' "${sound/matrix.keys ==/matrix.key ==}"
expect 1 node20-action 'runs on Node 20' "${sound/checkout@v6/checkout@v4}"

expect 1 missing-formula 'brew formula "qcoro": install qcoro6' "${sound/qtbase qcoro6/qtbase qcoro}"
expect 1 meta-formula 'brew formula "qt": install qtbase' "${sound/cmake qtbase/cmake qt}"
expect 1 prefix-with-semicolons 'CMAKE_PREFIX_PATH joined with' "${sound/qtbase):\$(brew/qtbase);\$(brew}"

exit $((failures > 0))
