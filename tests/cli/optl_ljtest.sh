#!/bin/bash
# The optl job on the ljtest pair potential: Lennard-Jones clusters reach
# their known minima, the step limit gives the failure verdict, and opt
# becomes optl at 2001 atoms.
# Usage: optl_ljtest.sh <korvel> <source_dir>
set -u
. "$2/tests/cli/lib/common.sh" "$@"

# Energy of the final step block ("step N etot E ...").
final_energy() { grep '^step' "$1" | tail -1 | awk '{print $4}'; }

# Runs one cluster and compares the final energy with the minimum.
cluster() {
    local name=$1 expect=$2
    "$korvel" -Ubohr -joptl -mljtest -I 2000 "$tmp/$name.inp" >"$tmp/$name.out" 2>"$tmp/$name.err"
    local status=$?
    [ $status -eq 0 ] || fail "$name: status $status: $(cat "$tmp/$name.err")"
    grep -qx "OPTIMIZATION CONVERGED" "$tmp/$name.out" || fail "$name: no convergence verdict"
    local e
    e=$(final_energy "$tmp/$name.out")
    awk -v e="$e" -v x="$expect" 'BEGIN { d = e - x; if (d < 0) d = -d; exit !(d < 2e-6) }' ||
        fail "$name: final energy $e, expected $expect"
}

cat >"$tmp/lj3.inp" <<'IN'
Ar 0.000000 0.000000 0.000000
Ar 1.200000 0.000000 0.000000
Ar 0.500000 1.000000 0.100000
IN
# Pentagonal bipyramid, slightly distorted.
cat >"$tmp/lj7.inp" <<'IN'
Ar 0.969206 0.010050 -0.027774
Ar 0.319312 0.878765 0.014823
Ar -0.793101 0.558738 0.023955
Ar -0.791406 -0.531263 -0.020996
Ar 0.320570 -0.913321 -0.018544
Ar 0.012364 -0.028621 0.615888
Ar -0.028699 0.012605 -0.578211
IN
# Centred icosahedron, slightly distorted.
cat >"$tmp/lj13.inp" <<'IN'
Ar 0.014383 0.010050 -0.027774
Ar 0.024255 -0.590557 -0.893267
Ar -0.581864 -0.910584 0.023955
Ar -0.927029 0.029968 -0.582227
Ar 0.025513 -0.566461 0.889547
Ar -0.548867 0.879470 0.025775
Ar 0.879392 0.012605 -0.549329
Ar -0.004968 0.586603 -0.936933
Ar 0.591210 -0.927234 -0.004470
Ar -0.910848 -0.020439 0.591225
Ar -0.029269 0.585641 0.904832
Ar 0.571530 0.922240 -0.029154
Ar 0.934706 -0.028056 0.572003
IN
cluster lj3 -0.75
cluster lj7 -4.126346
cluster lj13 -11.081700

# The step limit ends a running optimisation: failure verdict, status 1 and
# a final JSON record that says not converged.
for steps in 0 2; do
    "$korvel" -Ubohr -joptl -mljtest -I $steps -J "$tmp/lj13.inp" >"$tmp/limit.out" 2>"$tmp/limit.json"
    status=$?
    [ $status -eq 1 ] && grep -qx done "$tmp/limit.out" || fail "-I $steps: status $status"
    grep -qx "OPTIMIZATION PROCEDURE FAILED TO CONVERGE" "$tmp/limit.out" ||
        fail "-I $steps: no failure verdict"
    grep -q '"converged":false' "$tmp/limit.json" || fail "-I $steps: final record not false"
done
# A converged run ends on a converged record.
"$korvel" -Ubohr -joptl -mljtest -J "$tmp/lj3.inp" >"$tmp/lj3.out" 2>"$tmp/lj3.json"
grep -q '"converged":true' "$tmp/lj3.json" || fail "lj3: final record not true"

# 2001 atoms on a cubic lattice: opt runs as optl.
awk 'BEGIN { for (i = 0; i < 2001; ++i) printf "Ar %.4f %.4f %.4f\n", 1.2 * (i % 13), 1.2 * (int(i / 13) % 13), 1.2 * int(i / 169) }' >"$tmp/big.inp"
"$korvel" -Ubohr -jopt -mljtest -I 1 "$tmp/big.inp" >"$tmp/big.out" 2>"$tmp/big.err"
status=$?
[ $status -eq 1 ] && [ ! -s "$tmp/big.err" ] || fail "2001 atoms: status $status: $(cat "$tmp/big.err")"
grep -qx "OPTIMIZATION PROCEDURE FAILED TO CONVERGE" "$tmp/big.out" ||
    fail "2001 atoms: opt did not run as optl"

[ $failures -eq 0 ]
