#!/bin/bash
# The per-node memory limit -M against the integrals' memory: raising it
# never refuses a run that a lower limit ran, the stored integrals come only
# where they fit beside what the in-core mode's threads hold, the need that a
# refusal names is the least limit that runs, and at that limit a run holds
# no more than the limit beside the program's own memory.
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

# Water in STO-3G on 15 threads: each thread's work area and buffers take
# under a megabyte, counted as one, the stored integrals a few kilobytes,
# counted as one more.
sweep "water STO-3G -P 15" "$water" "refused refused direct in-core in-core in-core" \
    "-b sto3g -P 15" -- 1 14 15 16 500 2000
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
# need_least <geometry> <options...>: the least limit that runs, as the
# refusal at -M 1 names it, and the mode it runs in there: "direct" with what
# in-core integrals add beyond it (when they may be stored), or "in-core".
# A run that -M 1 does not refuse prints "1 any".
need_least() {
    local geometry=$1
    shift
    verdict "$geometry" "$@" -M 1 >/dev/null
    if ! grep -q '^error: the integrals need ' "$tmp/err"; then
        echo "1 any"
    elif grep -q 'MB of in-core integrals), more than' "$tmp/err"; then
        sed -n 's/^error: the integrals need \([0-9]*\) MB per node .*/\1 in-core/p' "$tmp/err"
    else
        sed -n 's/^error: the integrals need \([0-9]*\) MB per node (.*, more than the 1 MB memory limit[^;]*\(; in-core integrals take \([0-9]*\) MB more\)\{0,1\}$/\1 direct \3/p' "$tmp/err"
    fi
}
# The need that a refusal names runs, direct, and one MB less is refused;
# with what it names for in-core integrals added they are in-core, one MB
# less direct. A krypton atom in cc-pVDZ takes 15 MB of work area per
# thread and under 1 MB of stored integrals, which the need left out would
# round up to a figure that is more than the least limit; on 8 threads the
# MB of all threads together would name no step to in-core at all.
for threads in 1 2 8; do
    read -r mb more < <(need "Kr 0 0 0" -b ccpvdz -P "$threads")
    if [ -n "${more:-}" ]; then
        sweep "krypton cc-pVDZ -P $threads" "Kr 0 0 0" "refused direct direct in-core" \
            "-b ccpvdz -P $threads" -- $((mb - 1)) "$mb" $((mb + more - 1)) $((mb + more))
    else
        fail "krypton cc-pVDZ -P $threads: refusal at -M 1 '$(cat "$tmp/err")'"
    fi
done
# A caesium atom in cc-pVQZ-DK (1.9 GB of work area, 73 MB stored, which the
# in-core mode's buffers, smaller by a fraction of a MB, may bring to 72 in
# whole MB): one MB below the need named is refused with the same need.
read -r mb more < <(need "Cs 0 0 0" -b ccpvqzdk -u -s 1 -P 1)
[ -n "${more:-}" ] && [ "$more" -ge 72 ] && [ "$(verdict "Cs 0 0 0" -b ccpvqzdk -u -s 1 -P 1 -M $((mb - 1)))" = refused ] \
    && grep -q "^error: the integrals need $mb MB per node " "$tmp/err" \
    || fail "caesium cc-pVQZ-DK: need '${mb:-}', $(cat "$tmp/err")"

# A Hessian's direct build of its 3 natm response sets holds far more per
# thread than the in-core contraction of them: benzene in 3-21G on 8 threads
# runs in-core from a need that the direct mode's buffers exceed, and the
# refusal one MB below names that need with the stored integrals in it.
bz321=$(need_least "$benzene" -b 321g -j hs -P 8)
read -r mb form <<<"$bz321"
if [ "${form:-}" = in-core ]; then
    sweep "benzene 3-21G hs -P 8" "$benzene" "refused in-core" "-b 321g -j hs -P 8" -- $((mb - 1)) "$mb"
else
    fail "benzene 3-21G hs -P 8: the least limit '$bz321' is not the in-core one: $(cat "$tmp/err")"
fi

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

    # At the least limit that a refusal names, and for a Hessian also at the
    # least one that runs in-core, a whole run holds no more than the limit
    # beside the program's own memory. On one thread that is what the same
    # run on H2 in STO-3G holds, with 8 MB for the molecule's matrices and
    # grid and the integral code its basis runs; on more threads no more
    # beyond the limit than on one (3 MB for the threads' stacks): what every
    # thread holds of its own (the integral library's scratch, the
    # exchange-correlation blocks, the buffers of each build) is in the
    # limit, so that more threads need a higher limit, not memory beyond it.
    h2='H 0 0 0
H 0 0 0.74'
    for job in "hs|-b ccpvdz -j hs" "UKS gradient|-b ccpvdz -m b3lyp -u -c 1 -s 1 -j grad" \
        "UKS energy|-b ccpvtz -m b3lyp -u -c 1 -s 1"; do
        name=${job%%|*}
        read -r -a options <<<"${job#*|}"
        read -r status base err < <(peak_mb "$h2" "$korvel" -b sto3g "${options[@]:2}" -P 1)
        [ "$status" -eq 0 ] || { fail "H2 $name: status $status, stderr '$err'"; continue; }
        beyond=$((base + 8))
        for threads in 1 2 8; do
            read -r mb form more < <(need_least "$water" "${options[@]}" -P "$threads")
            limits=$mb
            [ "$name" = hs ] && [ "$form" = direct ] && [ -n "${more:-}" ] && limits="$mb $((mb + more))"
            most=0
            for limit in $limits; do
                read -r status peak err < <(peak_mb "$water" "$korvel" "${options[@]}" -P "$threads" -M "$limit")
                [ "$status" -eq 0 ] && [ $((peak - limit)) -le "$beyond" ] \
                    || fail "water $name -P $threads -M $limit: status $status, peak $peak MB, more than $beyond MB beyond the limit, stderr '$err'"
                [ $((peak - limit)) -gt "$most" ] && most=$((peak - limit))
            done
            # The one-thread run sets what the others may hold beyond theirs.
            [ "$threads" -eq 1 ] && beyond=$((most + 3))
        done
    done
fi

[ "$failures" -eq 0 ]
