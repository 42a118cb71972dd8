#!/bin/bash
# Runs under an address-space limit (ulimit -v, as batch schedulers set one)
# that is too small for the calculation: every one must end at once with
# status 1 and an error line, whichever allocation fails first (the BLAS
# library's thread buffers, a thread's stack, the engine's arrays), never
# hang in a library or end without a message.
# Usage: address_space_limits.sh <korvel> <source_dir>
set -u
. "$2/tests/cli/lib/common.sh" "$@"

# Sanitizer builds reserve more address space than these limits allow.
if [ -n "${KORVEL_SANITIZED:-}" ]; then
    exit 0
fi

for mb in 100 200 300 400 500 600 700 800; do
    (ulimit -v $((mb * 1024)); timeout 60 "$korvel" -P 7 "$src/examples/water_b3lyp_grad.inp" \
        >"$tmp/out" 2>"$tmp/err")
    status=$?
    last=$(tail -n 1 "$tmp/err")
    [ "$status" -eq 1 ] && [ "${last#error: }" != "$last" ] && ! grep -q '^done$' "$tmp/out" \
        || fail "ulimit -v ${mb} MB: status $status, stderr '$(cat "$tmp/err")'"
done

[ "$failures" -eq 0 ]
