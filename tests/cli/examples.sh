#!/bin/bash
# Runs every input in examples/ and checks its final energy, so the examples
# the README shows keep working; also runs the README's JSON-reading line.
# Usage: examples.sh <korvel> <source_dir>
set -u
. "$2/tests/cli/lib/common.sh" "$@"

# Final energy (Eh) of each example and the tolerance it is held to: single
# points to 1e-8 Eh; an optimisation ends where its convergence test stops it.
declare -A expect=(
    [water.inp]="-75.9897958767 1e-8"
    [water_b3lyp_grad.inp]="-76.3967829912 1e-8"
    [water_ljtest.inp]="-0.0252912052 1e-10"
    [water_opt.inp]="-76.0093413307 1e-7"
    [hydroxyl_uhf.inp]="-75.3938389265 1e-8"
)

for input in "$src"/examples/*.inp; do
    name=$(basename "$input")
    if [ -z "${expect[$name]+x}" ]; then
        fail "$name has no expected result in tests/cli/examples.sh"
        continue
    fi
    read -r want tol <<<"${expect[$name]}"
    out=$tmp/$name.out
    "$korvel" -P4 "$input" >"$out" 2>"$tmp/$name.err"
    status=$?
    [ "$status" -eq 0 ] || fail "$name ended with status $status: $(cat "$tmp/$name.err")"
    tail -n 1 "$out" | grep -qx done || fail "$name: the report does not end with done"
    got=$(awk '/final step$/ { e = $4 } END { print e }' "$out")
    awk -v g="$got" -v w="$want" -v t="$tol" \
        'BEGIN { d = g - w; if (d < 0) d = -d; exit !(g != "" && d <= t) }' ||
        fail "$name: final etot '$got', expected $want within $tol"
done

# The README's example of reading the JSON file: the last record's energy.
"$korvel" -P4 "$src/examples/water.inp" "$tmp/water.out" "$tmp/water.json" 2>/dev/null ||
    fail "water.inp with output and JSON files"
got=$(python3 -c 'import json,sys; r = [json.loads(l) for l in open(sys.argv[1])][-1]; print(r["etot"], r["converged"])' "$tmp/water.json")
case "$got" in
    "-75.98979587"*" True") ;;
    *) fail "JSON reading line printed '$got'" ;;
esac

# The README's script for reading the JSON file, taken from the README: the
# result of a run, and how it tells a failed and an unconverged run.
script=$(awk '/^    python3 - <<.EOF.$/ { on = 1; next } on && /^    EOF$/ { exit } on { print substr($0, 5) }' \
    "$src/README.md")
[ -n "$script" ] || fail "no JSON-reading script in the README"
reading() {
    (cd "$tmp" && python3 - <<<"$script" 2>&1)
}
"$korvel" -P4 "$src/examples/water.inp" "$tmp/out.txt" "$tmp/out.json" 2>/dev/null
got=$(reading) && case "$got" in "-75.98979587"*" []") ;; *) false ;; esac ||
    fail "README script on a completed run printed '$got'"
printf 'I 0 0 0\nH 0 0 1.6\n' >"$tmp/hi.inp"
"$korvel" -b def2svp -P4 "$tmp/hi.inp" "$tmp/out.txt" "$tmp/out.json" 2>/dev/null
got=$(reading) && fail "README script took a failed run for a result: '$got'"
case "$got" in "error: def2svp basis set for I needs an effective core potential"*) ;;
    *) fail "README script on a failed run printed '$got'" ;; esac
"$korvel" -P4 -i 1 "$src/examples/water.inp" "$tmp/out.txt" "$tmp/out.json" 2>/dev/null
got=$(reading) && fail "README script took an unconverged run for a result: '$got'"
[ "$got" = "the calculation did not converge" ] || fail "README script on an unconverged run printed '$got'"

[ "$failures" -eq 0 ]
