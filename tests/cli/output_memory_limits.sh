#!/bin/bash
# Under an address-space limit (ulimit -v) a run either writes its report
# and JSON record whole and ends with status 0, or ends with status 1 and an
# error line that names the limit; never status 0 with a record cut short.
# The Hessian record of a 125-atom cluster on ljtest (2.7 MB of text) is
# built in memory after the Hessian is computed, so there is a band of
# limits in which the calculation fits and its record does not: those runs
# must end "JSON record: unable to allocate memory under the memory limits".
# Usage: output_memory_limits.sh <korvel> <source_dir>
set -u
. "$2/tests/cli/lib/common.sh" "$@"

# Sanitizer builds reserve more address space than these limits allow.
if [ -n "${KORVEL_SANITIZED:-}" ]; then
    exit 0
fi

cd "$tmp" || exit 1
# 5 x 5 x 5 helium atoms 1.122462 bohr apart (the pair potential's
# minimum), each moved by up to 0.05 bohr so that no two distances are equal.
awk 'BEGIN {
    print "# 125 He, simple cubic, spacing 1.122462 bohr"
    print "-m ljtest -j hs -U bohr"
    for (i = 0; i < 5; i++) for (j = 0; j < 5; j++) for (k = 0; k < 5; k++)
        printf "He %.6f %.6f %.6f\n", i * 1.122462 + 0.05 * sin(7 * i + 3 * j + k),
            j * 1.122462 + 0.05 * sin(i + 5 * j + 2 * k), k * 1.122462 + 0.05 * sin(3 * i + j + 11 * k)
}' >he125.inp
# The program runs where users run it: copied, with OpenMP settings of
# their own that -P overrides.
cp "$korvel" ./korvel
export OMP_NUM_THREADS=4

./korvel -P 1 he125.inp full.out full.json 2>/dev/null
status=$?
[ "$status" -eq 0 ] && [ "$(tail -c 2 full.json | od -An -c | tr -d ' ')" = '}\n' ] \
    && [ "$(wc -l <full.json)" -eq 1 ] || fail "unlimited run: status $status"
grep -v '^wall clock time\|^usage estimate' full.out >full.report

# run <KB>: one run under ulimit -v KB; prints its verdict: "whole",
# "record" (the record that could not be built), "failed" (another error
# line naming the limit) or what was wrong with it.
run() {
    (ulimit -v "$1"; exec ./korvel -P 1 he125.inp t.out t.json 2>t.err)
    local status=$? last
    last=$(tail -n 1 t.json)
    if [ "$status" -eq 0 ]; then
        if ! cmp -s t.json full.json; then
            echo "status 0 with $(wc -c <t.json) of $(wc -c <full.json) bytes of JSON"
        elif ! grep -v '^wall clock time\|^usage estimate' t.out | cmp -s - full.report; then
            echo "status 0 with another report"
        else
            echo whole
        fi
    elif [ "$status" -ne 1 ] || [ "$(wc -l <t.json)" -ne 1 ] || [ "$(tail -n 1 t.out)" != "$last" ] \
        || [ "${last#error: }" = "$last" ] || [ "${last#*(ulimit -v $1 KB)}" = "$last" ]; then
        echo "status $status, JSON '$(head -c 200 t.json)', report ends '$(tail -n 1 t.out)'"
    elif [ "$last" = "error: JSON record: unable to allocate memory under the memory limits (ulimit -v $1 KB): raise them" ]; then
        echo record
    else
        echo failed
    fi
}

# The least limit that runs whole, to 64 KB, by halving between a limit too
# small to start and one far above what the run takes.
low=$((32 * 1024))
high=$((4 * 1024 * 1024))
[ "$(run $high)" = whole ] || fail "ulimit -v $high: $(run $high)"
while [ $((high - low)) -gt 64 ]; do
    mid=$(((low + high) / 2))
    if [ "$(run $mid)" = whole ]; then high=$mid; else low=$mid; fi
done
# Across the limits below it, where the record's memory runs out first, and
# a little above it: every run is whole or fails with a line.
records=0
for kb in $(seq $((high - 8 * 1024)) 256 $((high + 2 * 1024))); do
    verdict=$(run "$kb")
    case $verdict in
    whole | failed) ;;
    record) records=$((records + 1)) ;;
    *) fail "ulimit -v $kb: $verdict" ;;
    esac
done
[ "$records" -gt 0 ] || fail "no limit below $high KB ended for the JSON record"
echo "least whole limit $high KB; $records runs ended for the JSON record"

[ "$failures" -eq 0 ]
