#!/bin/bash
# The per-node memory limit -M against the integrals' memory: raising it
# never refuses a run that a lower limit ran, the stored integrals come only
# where they fit beside the work areas, and a run that the old count of the
# work areas refused stays below its limit.
# Usage: memory_limit.sh <korvel> <source_dir>
set -u
. "$2/tests/cli/lib/common.sh" "$@"

water=$(sed -n '3,5p' "$src/examples/water.inp")
benzene='C 1.39 0.0 0.0
C 0.695 1.2037753113 0.0
C -0.695 1.2037753113 0.0
C -1.39 0.0 0.0
C -0.695 -1.2037753113 0.0
C 0.695 -1.2037753113 0.0
H 2.48 0.0 0.0
H 1.24 2.1477430014 0.0
H -1.24 2.1477430014 0.0
H -2.48 0.0 0.0
H -1.24 -2.1477430014 0.0
H 1.24 -2.1477430014 0.0'

# verdict <geometry> <options...>: "refused", "direct" or "in-core" after
# the first Fock build (-i 0: no SCF cycles).
verdict() {
    local geometry=$1
    shift
    printf '%s\n' "$geometry" | timeout 300 "$korvel" -v -i 0 "$@" >"$tmp/out" 2>"$tmp/err"
    if grep -q '^error: the integrals need ' "$tmp/err"; then
        echo refused
    else
        sed -n 's/^starting restricted \([a-z-]*\) SCF procedure:$/\1/p' "$tmp/out"
    fi
}

# sweep <name> <geometry> <expected verdicts> <options> -- <limits...>: the
# verdict at each limit in turn; they must be the expected ones, which never
# step back (refused < direct < in-core).
sweep() {
    local name=$1 geometry=$2 expected=$3 options=$4
    shift 5
    local got="" rank=0 now v
    for mb in "$@"; do
        # shellcheck disable=SC2086
        v=$(verdict "$geometry" $options -M "$mb")
        got="$got${got:+ }$v"
        case $v in refused) now=0 ;; direct) now=1 ;; in-core) now=2 ;; *) now=-1 ;; esac
        [ "$now" -ge "$rank" ] || fail "$name: -M $mb gives $v after a lower limit gave more"
        [ "$now" -gt "$rank" ] && rank=$now
    done
    [ "$got" = "$expected" ] || fail "$name at -M $*: '$got', expected '$expected'"
}

# Water in STO-3G on 15 threads: its work areas take well under a megabyte
# each, the stored integrals a few kilobytes.
sweep "water STO-3G -P 15" "$water" "refused in-core in-core in-core in-core in-core" \
    "-b sto3g -P 15" -- 1 10 63 64 500 2000
# Water in cc-pVDZ on 2 threads.
sweep "water cc-pVDZ -P 2" "$water" "in-core in-core in-core in-core" "-b ccpvdz -P 2" -- 10 63 64 100
# Benzene in cc-pVDZ on one thread: the stored integrals take 164 MB, so
# below that the run is direct, and in-core from where they fit beside the
# work area.
sweep "benzene cc-pVDZ -P 1" "$benzene" "direct direct direct in-core in-core in-core" \
    "-b ccpvdz -P 1" -- 10 150 164 180 200 230
# -M 0 asks for direct integrals.
[ "$(verdict "$water" -b ccpvdz -P 2 -M 0)" = direct ] || fail "-M 0: not direct"

# need <geometry> <options...>: the "need in-core" figures that the refusal
# at -M 1 names (the least limit that runs, and what in-core integrals add).
need() {
    local geometry=$1
    shift
    verdict "$geometry" "$@" -M 1 >/dev/null
    sed -n 's/^error: the integrals need \([0-9]*\) MB per node (.*; in-core integrals take \([0-9]*\) MB more$/\1 \2/p' "$tmp/err"
}
# The need that a refusal names runs, direct, and one MB less is refused;
# with what it names for in-core integrals added they are in-core, one MB
# less direct. A krypton atom in cc-pVDZ takes 15 MB of work area per
# thread and under 1 MB of stored integrals, which the need left out would
# round up to a figure that is more than the least limit.
for threads in 1 2; do
    read -r mb more < <(need "Kr 0 0 0" -b ccpvdz -P "$threads")
    if [ -n "${more:-}" ]; then
        sweep "krypton cc-pVDZ -P $threads" "Kr 0 0 0" "refused direct direct in-core" \
            "-b ccpvdz -P $threads" -- $((mb - 1)) "$mb" $((mb + more - 1)) $((mb + more))
    else
        fail "krypton cc-pVDZ -P $threads: refusal at -M 1 '$(cat "$tmp/err")'"
    fi
done
# A caesium atom in cc-pVQZ-DK (1.9 GB of work area, 73 MB stored): one MB
# below the need named is refused with the same need.
read -r mb more < <(need "Cs 0 0 0" -b ccpvqzdk -u -s 1 -P 1)
[ -n "${more:-}" ] && [ "$more" -ge 73 ] && [ "$(verdict "Cs 0 0 0" -b ccpvqzdk -u -s 1 -P 1 -M $((mb - 1)))" = refused ] \
    && grep -q "^error: the integrals need $mb MB per node " "$tmp/err" \
    || fail "caesium cc-pVQZ-DK: need '${mb:-}', $(cat "$tmp/err")"

# Whole runs that the old count refused: the peak resident memory stays
# below the limit. Sanitizer builds carry shadow memory beside it.
if [ -z "${KORVEL_SANITIZED:-}" ]; then
    peak_mb() {
        python3 - "$@" <<'END'
import os, resource, subprocess, sys
child = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
_, err = child.communicate(sys.argv[1] + "\n")
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(child.returncode, usage.ru_maxrss // 1024, err.strip().replace("\n", " | "))
END
    }
    for run in "sto3g 15 500" "ccpvdz 2 64"; do
        set -- $run
        read -r status peak err < <(peak_mb "$water" "$korvel" -b "$1" -P "$2" -M "$3")
        [ "$status" -eq 0 ] && [ "$peak" -lt "$3" ] \
            || fail "water $1 -P $2 -M $3: status $status, peak $peak MB, stderr '$err'"
    done
fi

[ "$failures" -eq 0 ]
