#!/bin/bash
# The same input on the same thread count gives the same energy and gradient
# to the last printed digit (the JSON line's 16 decimals) on every run. The
# hydroxyl radical in DFT is the sensitive case: its 2-Pi state has a family
# of near-equal solutions (the singly occupied pi orbital may turn about the
# bond, and the grid is not cylindrical), and any run-to-run noise in the
# parallel sums of the Fock matrix lands the SCF on a different one.
# Usage: repeatable_runs.sh <korvel> <source_dir>
set -u
. "$2/tests/cli/lib/common.sh" "$@"

printf 'O 0 0 0\nH 0 0 0.97\n' >"$tmp/oh.inp"
# Each case: the options; every one is run $runs times.
cases=(
    "-P 2 -b 631gs -u -s 1 -m b3lyp -j grad"
    "-P 4 -b 631gs -u -s 1 -m b3lyp -j grad"
    "-P 3 -b 631gs -u -s 1 -m pbe"
    "-P 4 -b 631gs -u -s 1 -m b3lyp -M 0"
)
runs=5
for options in "${cases[@]}"; do
    first=""
    for ((r = 0; r < runs; ++r)); do
        timeout 120 "$korvel" -J $options "$tmp/oh.inp" "$tmp/out" 2>"$tmp/json" \
            || { fail "$options: status $?"; continue 2; }
        # Energy and gradient of the last JSON record.
        got=$(tail -n 1 "$tmp/json" | grep -Eo '"(etot|grad)":(\[[^]]*\]|[-0-9.e]+)' | tr '\n' ' ')
        [ -n "$got" ] || { fail "$options: no energy in the JSON line"; continue 2; }
        if [ -z "$first" ]; then
            first=$got
        elif [ "$got" != "$first" ]; then
            fail "$options: run $r gave $got, run 0 $first"
            continue 2
        fi
    done
done

[ "$failures" -eq 0 ]
