#!/bin/bash
# Runs under an address-space or data-size limit (ulimit -v or -d, as batch
# schedulers set them) that is too small for the calculation: every one must
# end at once with status 1 and an error line, whichever allocation fails
# first (the BLAS library's work buffer, a thread's stack, the engine's
# arrays), with a line that names the limit, never hang in a library or end
# without a message.
# Usage: address_space_limits.sh <korvel> <source_dir>
set -u
. "$2/tests/cli/lib/common.sh" "$@"

# Sanitizer builds reserve more address space than these limits allow.
if [ -n "${KORVEL_SANITIZED:-}" ]; then
    exit 0
fi

# The address-space limit (ulimit -v) and the data-size limit (ulimit -d),
# which counts only writable memory.
for kind in v d; do
    for mb in 100 200 300 400 500 600 700 800; do
        (ulimit -$kind $((mb * 1024)); timeout 60 "$korvel" -P 7 "$src/examples/water_b3lyp_grad.inp" \
            >"$tmp/out" 2>"$tmp/err")
        status=$?
        last=$(tail -n 1 "$tmp/err")
        [ "$status" -eq 1 ] && [ "${last#error: }" != "$last" ] && ! grep -q '^done$' "$tmp/out" \
            && [ "${last#*ulimit -$kind $((mb * 1024)) KB}" != "$last" ] \
            || fail "ulimit -$kind ${mb} MB: status $status, stderr '$(cat "$tmp/err")'"
    done
done
# At one thread too (prlimit sets the data-size limit alone).
prlimit --data=100000000 timeout 60 "$korvel" -P 1 "$src/examples/water_b3lyp_grad.inp" >"$tmp/out" 2>"$tmp/err"
status=$?
[ "$status" -eq 1 ] && grep -q '^error: .*ulimit -d 97656 KB' "$tmp/err" \
    || fail "prlimit --data: status $status, stderr '$(cat "$tmp/err")'"

[ "$failures" -eq 0 ]
