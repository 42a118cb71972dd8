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
# Across the limits where the start-up's allocations fail one after another
# (the BLAS buffer, the threads' stacks, the decompressor, the engine's
# arrays), and the windows between them where a library would wait for ever:
# runs at 1 MB steps, and at 100 KB steps across every megabyte where the
# message changes. Every run ends at once. The program runs with the
# waiting policy it gives the OpenMP runtime by default.
unset OMP_WAIT_POLICY GOMP_SPINCOUNT
# run <kind> <KB> <threads>: the error class (the message without numbers),
# or "hang" or "status N" for a run that did not end as it should.
run() {
    (ulimit -"$1" "$2"; exec timeout 10 "$korvel" -P "$3" "$src/examples/water_b3lyp_grad.inp" \
        >/dev/null 2>"$tmp/err")
    local status=$? last
    last=$(tail -n 1 "$tmp/err")
    if [ "$status" -eq 124 ]; then
        echo "hang"
    elif [ "$status" -ne 1 ] || [ "${last#error: }" = "$last" ] || [ "${last#*ulimit -$1 $2 KB}" = "$last" ]; then
        echo "status $status: $last"
    else
        echo "${last//[0-9]/}"
    fi
}
sweep_checks=0
for kind in v d; do
    for threads in 1 2 8; do
        previous=""
        for mb in $(seq 120 260); do
            class=$(run $kind $((mb * 1024)) $threads)
            sweep_checks=$((sweep_checks + 1))
            case $class in
            hang | status*) fail "ulimit -$kind $((mb * 1024)) -P $threads: $class"; continue ;;
            esac
            if [ -n "$previous" ] && [ "$class" != "$previous" ]; then
                for kb in $(seq $(((mb - 1) * 1024 + 100)) 100 $((mb * 1024 - 1))); do
                    fine=$(run $kind $kb $threads)
                    sweep_checks=$((sweep_checks + 1))
                    case $fine in
                    hang | status*) fail "ulimit -$kind $kb -P $threads: $fine" ;;
                    esac
                done
            fi
            previous=$class
        done
    done
done
echo "$sweep_checks runs under limits swept"

# The narrow windows where the threads that start leave less room than even
# a small stack takes, so that a thread with a 64 KB stack fails too: the
# line still names the limit, not a limit on the number of threads. The
# least limit at which a team of two starts (found by halving, to the KB)
# leaves the second thread of a team of three less than a page; just below
# it the first new thread does not fit. Neither limit leaves a run the room
# it needs at any thread count, so the line offers no fewer threads.
# team_starts <kind> <KB>: whether the team of -P 2 starts under the limit.
team_starts() {
    (ulimit -"$1" "$2"; exec timeout 10 "$korvel" -P 2 "$src/examples/water.inp" >/dev/null 2>"$tmp/err")
    ! grep -Eq "^error: (unable to create 2 threads|the BLAS library's)" "$tmp/err"
}
for kind in v d; do
    low=100000 high=300000
    if team_starts $kind $low || ! team_starts $kind $high; then
        fail "ulimit -$kind: the team of -P 2 does not start between $low and $high KB alone"
        continue
    fi
    while [ $((high - low)) -gt 1 ]; do
        middle=$(((low + high) / 2))
        if team_starts $kind $middle; then high=$middle; else low=$middle; fi
    done
    for check in "$high 3" "$low 2"; do
        read -r kb threads <<<"$check"
        (ulimit -$kind $kb; exec timeout 10 "$korvel" -P $threads "$src/examples/water.inp" \
            >/dev/null 2>"$tmp/err")
        status=$?
        want="error: unable to create $threads threads (-P $threads) under the memory limits (ulimit -$kind $kb KB): raise them"
        [ "$status" -eq 1 ] && [ "$(tail -n 1 "$tmp/err")" = "$want" ] \
            || fail "ulimit -$kind $kb -P $threads: status $status, stderr '$(tail -n 1 "$tmp/err")'"
    done
done

# At one thread too (prlimit sets the data-size limit alone).
prlimit --data=100000000 timeout 60 "$korvel" -P 1 "$src/examples/water_b3lyp_grad.inp" >"$tmp/out" 2>"$tmp/err"
status=$?
[ "$status" -eq 1 ] && grep -q '^error: .*ulimit -d 97656 KB' "$tmp/err" \
    || fail "prlimit --data: status $status, stderr '$(cat "$tmp/err")'"

[ "$failures" -eq 0 ]
