#!/bin/bash
# Under an address-space limit (ulimit -v, as batch schedulers set one) a
# memory limit -M that chooses in-core integrals can ask for more than the
# limit gives. A run then ends with status 1 and a line that says so where
# the in-core integrals are to blame: the tensors' own allocation failing,
# or any other while they are held; the line names the -M values that take
# direct integrals, and those values do: -M 0 and the range it names, whose
# ends are where the run's mode changes.
# Usage: incore_memory_limits.sh <korvel> <source_dir>
set -u
. "$2/tests/cli/lib/common.sh" "$@"

# Sanitizer builds reserve more address space than these limits allow.
if [ -n "${KORVEL_SANITIZED:-}" ]; then
    exit 0
fi

cd "$tmp" || exit 1
# Uracil in def2-SVP: 132 functions, 295 MB of in-core integrals.
cat >uracil.inp <<'EOF'
# uracil
-b def2svp
O     -0.96808112     0.82111501    -0.64742696
C     -0.33774088     0.43852541    -1.63364829
N      0.78357340    -0.34013994    -1.55438729
C      1.47062381    -0.75534218    -2.66313966
C      1.09225822    -0.42699111    -3.91647119
C     -0.08401088     0.39620591    -4.11870916
N     -0.70925737     0.76350546    -2.91239279
O     -0.54039327     0.76842792    -5.18487741
H      1.64393968    -0.76193674    -4.77778149
H      1.09473701    -0.60547082    -0.61155960
H     -1.53597857     1.33899803    -2.99698917
H      2.33812636    -1.36536708    -2.45950279
EOF
# The program runs where users run it: copied, with OpenMP settings of
# their own that -P overrides.
cp "$korvel" ./korvel
export OMP_NUM_THREADS=4

# report <file>: the report without its timings.
report() { grep -v '^wall clock time\|^usage estimate' "$1"; }

# range <line>: the ends of the range of -M that the line names, if any.
range() { sed -n 's/.* -M 0, or an -M from \([0-9]*\) to \([0-9]*\), takes direct .*/\1 \2/p' <<<"$1"; }

# What the in-core integrals of -M 20000 at -P 1 are, and the -M values
# that do without them: -M 0, and -M low (the direct mode's need) to high
# (the last below the in-core mode's need), as the line under a limit too
# small for the tensors names them. The direct mode's need follows the
# integral library's work areas (2 MB with the bundled one, 1 MB with
# libcint's), so the ends are read from the line and then checked.
probe=$( (ulimit -v $((300 * 1024)); exec timeout 120 ./korvel -P 1 -M 20000 uracil.inp 2>&1 >/dev/null) | tail -n 1)
read -r low high <<<"$(range "$probe")"
if [ -z "${low:-}" ] || [ -z "${high:-}" ]; then
    fail "ulimit -v $((300 * 1024)): no range of -M in '$probe'"
    exit 1
fi
direct="-M 0, or an -M from $low to $high, takes direct integrals, which store none"
allocating="; this is the 295 MB of in-core integrals that -M 20000 allows: $direct"
holding="; the run holds 295 MB of in-core integrals, which -M 20000 allows: $direct"

# The reports without a limit, in-core and direct, with the SCF's
# integral mode (-v); the mode changes where the range named ends.
for m in 20000 0 $high $((high + 1)); do
    ./korvel -P 1 -v -M $m uracil.inp >full.out 2>/dev/null || fail "unlimited run at -M $m: status $?"
    report full.out >full_$m.report
    grep -q 'etot   -412.1555154735' full_$m.report || fail "unlimited run at -M $m: not the energy"
done
for check in "20000 in-core" "0 direct" "$high direct" "$((high + 1)) in-core"; do
    read -r m want <<<"$check"
    grep -q "^starting restricted $want SCF" full_$m.report || fail "-M $m: not $want integrals"
done
# The least -M of the range is the direct mode's need: below it the run
# ends on that need.
if [ "$low" -gt 1 ]; then
    ./korvel -P 1 -M $((low - 1)) uracil.inp >/dev/null 2>mode.err
    case $(tail -n 1 mode.err) in
    "error: the integrals need $low MB per node"*) ;;
    *) fail "-M $((low - 1)): '$(tail -n 1 mode.err)', not the direct mode's need" ;;
    esac
fi

# run <KB> <-M>: one run under ulimit -v KB; prints its verdict: "whole",
# "allocating" or "holding" (the lines that name the in-core integrals),
# "plain" (the line that names the limit alone) or what was wrong with it.
run() {
    (ulimit -v "$1"; exec timeout 120 ./korvel -P 1 -v -M "$2" uracil.inp >t.out 2>t.err)
    local status=$? last
    last=$(tail -n 1 t.err)
    local limit="error: malloc: unable to allocate memory under the memory limits (ulimit -v $1 KB): raise them"
    if [ "$status" -eq 0 ]; then
        report t.out | cmp -s - full_$2.report && echo whole || echo "status 0 with another report"
    elif [ "$status" -ne 1 ]; then
        echo "status $status: $last"
    elif [ "$last" = "$limit$allocating" ]; then
        echo allocating
    elif [ "$last" = "$limit$holding" ]; then
        echo holding
    elif [ "$last" = "$limit" ]; then
        echo plain
    else
        echo "status 1: $last"
    fi
}

# From the least limit up: the tensors' allocation fails, then what comes
# after it, then the run fits. Once the tensors fit, every failure is told
# of them; where a line names them, -M 0 (and, after the tensors were had,
# the range's top end) either runs whole or ends on the limit alone (the
# direct mode does not fit either), and at some limit it runs.
seen="" followed=0 followed_kinds=""
for mb in 300 400 500 600 700; do
    kb=$((mb * 1024))
    verdict=$(run $kb 20000)
    seen="$seen $verdict"
    case $verdict in
    whole) ;;
    plain)
        case $seen in
        *holding* | *whole*) fail "ulimit -v $kb: the line names the limit alone after '$seen'" ;;
        esac ;;
    allocating | holding)
        # The first line of each kind is followed (a direct run at -P 1
        # takes many seconds).
        follow=""
        case $followed_kinds in
        *" $verdict"*) ;;
        *) follow="0"; [ "$verdict" = holding ] && follow="0 $high" ;;
        esac
        followed_kinds="$followed_kinds $verdict"
        for m in $follow; do
            result=$(run $kb $m)
            case $result in
            whole) followed=$((followed + 1)) ;;
            plain) ;;
            *) fail "ulimit -v $kb -M $m: $result" ;;
            esac
        done ;;
    *) fail "ulimit -v $kb: $verdict" ;;
    esac
done
for want in allocating holding whole; do
    [ "${seen#* $want}" != "$seen" ] || fail "no run ended '$want' in the sweep:$seen"
done
[ "$followed" -gt 0 ] || fail "no -M that the line names ran under its limit:$seen"

# On a team of several threads the line offers fewer threads too: after
# its -M advice the direct mode's buffers are the team's. The range's low
# end is the direct mode's need for the whole team (a thread's alone would
# be refused). Formaldehyde in def2-TZVP: 74 functions, 30 MB of in-core
# integrals; -i 0 builds the first Fock matrix only.
cat >formaldehyde.inp <<'EOF'
# formaldehyde
-b def2tzvp
C     -0.04384397    -0.00460584     0.03644328
O      1.15154689     0.08606040     0.18505129
H      0.04236470     0.21599079    -1.04187560
H     -0.94973530    -0.18536291     0.60538440
EOF
# mode <threads> <-M> [<KB>]: "direct" or "in-core", "need N" where the
# run is refused, or its error line, of one run (under ulimit -v KB).
mode() {
    (ulimit -v "${3:-unlimited}"; exec timeout 60 ./korvel -P "$1" -v -i 0 -M "$2" formaldehyde.inp >m.out 2>m.err)
    local need
    need=$(sed -n "s/^error: the integrals need \([0-9]*\) MB per node ($1 thread(s) x .*/\1/p" m.err)
    if [ -n "$need" ]; then
        echo "need $need"
    elif grep -q '^error' m.err; then
        tail -n 1 m.err
    else
        sed -n 's/^starting restricted \([a-z-]*\) SCF procedure:$/\1/p' m.out
    fi
}
for p in 1 2 4; do
    advice="raise them"
    [ "$p" -gt 1 ] && advice="raise them, or run fewer threads (-P)"
    limited="error: malloc: unable to allocate memory under the memory limits"
    named=0
    for mb in 200 240 280 320; do
        kb=$((mb * 1024))
        line=$(mode "$p" 20000 "$kb")
        case $line in
        *" of in-core integrals"*) named=$((named + 1)) ;;
        *) continue ;;
        esac
        case $line in
        "$limited (ulimit -v $kb KB): $advice; "*) ;;
        *) fail "-P $p ulimit -v $kb: '$line', not '$advice; …'" ;;
        esac
        read -r low high <<<"$(range "$line")"
        if [ -z "${low:-}" ] || [ -z "${high:-}" ]; then
            fail "-P $p ulimit -v $kb: no range of -M in '$line'"
            continue
        fi
        # Followed under the same limit, -M 0 and the range's low end run
        # direct or end on the limit with the same advice. The allocation
        # that fails first can be one outside the team's regions, whose size
        # the thread count does not change (the basis library's text,
        # unpacked while the other threads' stacks and heaps take room that
        # varies from run to run): its line says to raise the limits alone.
        for m in 0 "$low"; do
            got=$(mode "$p" "$m" "$kb")
            [ "$got" = direct ] || [ "$got" = "$limited (ulimit -v $kb KB): $advice" ] ||
                [ "$got" = "$limited (ulimit -v $kb KB): raise them" ] ||
                fail "-P $p ulimit -v $kb -M $m: '$got'"
        done
        # Without a limit the ends are where the mode changes. Below a low
        # end of 1 MB (one thread of libcint's work areas) is -M 0, which
        # always takes direct integrals.
        for check in "$((low - 1)) need $low" "$low direct" "$high direct" "$((high + 1)) in-core"; do
            read -r m want <<<"$check"
            [ "$m" -gt 0 ] || continue
            got=$(mode "$p" "$m")
            [ "$got" = "$want" ] || fail "-P $p -M $m: '$got', not '$want'"
        done
    done
    [ "$named" -gt 0 ] || fail "-P $p: no line named the in-core integrals"
done

[ "$failures" -eq 0 ]
