#!/bin/bash
# On processors without AVX2 or FMA (emulated with qemu's user mode), korvel
# must end with the 50-byte message and status 1, not an illegal
# instruction: the process entry and every global constructor run before
# the test and must not use AVX. Skipped when qemu-x86_64 is not installed.
# Usage: cpu_check.sh <korvel> <source_dir>
set -u
korvel=$1
if ! command -v qemu-x86_64 >/dev/null; then
    echo "skipped: qemu-x86_64 not installed (apt-get install qemu-user)"
    exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
expected="error: unsupported CPU: missing required features"
# Westmere has no AVX at all; Sandy Bridge has AVX but neither AVX2 nor FMA.
for cpu in Westmere SandyBridge; do
    qemu-x86_64 -cpu "$cpu" "$korvel" -V >"$tmp/out" 2>"$tmp/all"
    status=$?
    # qemu's own warnings about features it cannot emulate are not ours.
    grep -v '^qemu-x86_64: warning' "$tmp/all" >"$tmp/err"
    if [ "$status" -ne 1 ] || [ -s "$tmp/out" ] || [ "$(wc -c <"$tmp/err")" -ne 50 ] \
        || [ "$(cat "$tmp/err")" != "$expected" ]; then
        echo "FAIL: -cpu $cpu: status $status, stderr '$(cat "$tmp/err")'"
        failures=$((failures + 1))
    fi
done
qemu-x86_64 -cpu Haswell "$korvel" -V >"$tmp/out" 2>/dev/null
[ "$(cat "$tmp/out")" = "korvel v3.0 x86_64 single-node" ] || { echo "FAIL: -cpu Haswell"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ]
