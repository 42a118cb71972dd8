#!/bin/bash
# Command-line behaviour of korvel: options, messages, exit status, file
# arguments and write failures.
# Usage: run_control_errors.sh <korvel> <source_dir>
set -u
. "$2/tests/cli/lib/common.sh" "$@"

# expect <name> <status> <stdout> <stderr> -- runs the rest of the words with
# the given standard input in $input.
input=""
run() {
    printf '%s' "$input" | "$korvel" "$@" >"$tmp/out" 2>"$tmp/err"
    status=$?
}

expect_error() {
    local message=$1
    shift
    run "$@"
    [ "$status" -eq 1 ] || fail "$* : status $status, expected 1"
    [ "$(cat "$tmp/err")" = "error: $message" ] || fail "$* : stderr '$(cat "$tmp/err")', expected 'error: $message'"
}

# Version, usage and simple refusals.
input=""
run -V
[ "$status" -eq 1 ] && [ "$(cat "$tmp/out")" = "korvel v3.0 x86_64 single-node" ] && [ ! -s "$tmp/err" ] \
    || fail "-V: status $status, stdout '$(cat "$tmp/out")'"
run -h
[ "$status" -eq 1 ] && [ "$(wc -l <"$tmp/out")" -eq 25 ] && [ ! -s "$tmp/err" ] || fail "-h"
run -X
[ "$status" -eq 1 ] && grep -q '^valid XC names:$' "$tmp/out" && [ ! -s "$tmp/err" ] || fail "-X"
grep -q '^  XC b97-3c  *not fully implemented: ' "$tmp/out" && ! grep -q '^  .*wb97x-d3 ' <(sed '/^refused/q' "$tmp/out") \
    || fail "-X: refused names listed as valid"
expect_error 'invalid dftexchange "pbe0": korvel names PBE0 "pbeh"; -X lists every name' -m pbe0
expect_error 'invalid dftexchange "m062x": korvel names it "m06-2x"; -X lists every name' -m m062x
expect_error 'functional not fully implemented: "wb97x-d": its empirical dispersion correction is missing' -m wb97x-d
expect_error "expect integer in range 0-32: 33" -D 33
expect_error 'invalid unit "foo" (valid: ang bohr)' -U foo
expect_error "expect integer in range 0-192: 193" -P 193
expect_error "invalid integer: " -c ''
expect_error "invalid number: " -K ''
expect_error "invalid number: nan" -K nan
expect_error "invalid number: nan" -S nan
expect_error "invalid number: inf" -S inf
# (b and c, in the output's and the JSON's place, take the error line.)
expect_error "unexpected argument: $tmp/d" "$tmp/a" "$tmp/b" "$tmp/c" "$tmp/d"
# A bad option is reported before a missing input file.
expect_error "expect integer in range 0-32: 40" "$tmp/missing.inp" -D 40
expect_error "unable to read file: $tmp/missing.inp: No such file or directory" "$tmp/missing.inp"
[ "$(cat "$tmp/out")" = "error: unable to read file: $tmp/missing.inp: No such file or directory" ] || fail "missing input printed more"
# Out of file descriptors: the system's reason, the limit and what to change.
# Descriptors the test runner left open are closed first, so that the limit
# is reached at the input file.
(
    for fd in /proc/$BASHPID/fd/*; do
        n=${fd##*/}
        [ "$n" -gt 2 ] && eval "exec $n>&-"
    done
    ulimit -n 4
    exec "$korvel" -P1 "$src/examples/water.inp"
) >"$tmp/out" 2>"$tmp/err"
status=$?
[ "$status" -eq 1 ] && [ "$(cat "$tmp/err")" = "error: unable to read file: $src/examples/water.inp: Too many open files (ulimit -n 4): raise the limit" ] \
    || fail "ulimit -n 4: status $status, stderr '$(cat "$tmp/err")'"

# Input structure.
input=$'#x\n'
expect_error "EOF: expect parameter line or atoms" -mnone
input=$'-mnone\n# only comments\n\n'
expect_error "no atoms specified"
input=$'H 0 0 nan\n'
expect_error 'invalid atom format: "H 0 0 nan"' -mnone
input=$'-P3 -v -x\nH 0 0 0\n'
expect_error "invalid option -- 'x'" -mnone
# An xyz file given as input: its atom count line is the first atom line,
# and the message says that the count and comment lines are not read; a
# line that is not a lone integer gets the plain message.
xyz_hint="the atom count and comment lines of an xyz file are not read; start the input at the first atom line"
input=$'3\nwater\nO 0 0 0\nH 0 0 1\nH 0 1 0\n'
expect_error "invalid atom format: \"3\": $xyz_hint" -mnone
input=$'-mnone\n# from a file\n  19  \r\nbenzene\n'
expect_error "invalid atom format: \"  19  "$'\r'"\": $xyz_hint"
input=$'3 water\nO 0 0 0\n'
expect_error 'invalid atom format: "3 water"' -mnone
input=$'O 0 0 0\n2\n'
expect_error 'invalid atom format: "2"' -mnone

# A UTF-8 byte-order mark at the start of the input is skipped, before an
# atom line or a parameter line; anywhere else it is text.
input=$'\xef\xbb\xbfO 0 0 0\nH 0 0 1\n'
run -mnone -jnop -P1 -M10
[ "$status" -eq 0 ] && grep -q '^ O     0.00000    0.00000    0.00000$' "$tmp/out" || fail "mark before atoms: $(cat "$tmp/err")"
input=$'\xef\xbb\xbf-jbond -Ubohr\nO 0 0 0\nH 0 0 1.8\n'
run -mnone -P1 -M10
[ "$status" -eq 0 ] && grep -q '^  bond: 1 2$' "$tmp/out" || fail "mark before parameter line: $(cat "$tmp/err")"
input=$'\xef\xbb\xbf# comment\n\xef\xbb\xbfO 0 0 0\n'
expect_error $'invalid element "\xef\xbb\xbfO"' -mnone -jnop
input=$'H 0 0 0 m=1e-320\n'
expect_error "atom mass must be positive: 1e-320" -mnone -jnop

# Coordinates whose squared distances would overflow are refused when read,
# whatever the job; the bound is 1e100 bohr in either unit.
input=$'Li 0 1e308 0\n'
for args in "-jalign" "-jvel" "-jopt -mljtest" "-jsp"; do
    expect_error 'atom coordinates must not exceed 1e100 bohr: "Li 0 1e308 0"' -Ubohr $args -P1 -M100
done
input=$'H 0 0 0\nC 0 1e154 0\n'
expect_error 'atom coordinates must not exceed 1e100 bohr: "C 0 1e154 0"' -P1 -M100
input=$'H 1e200 0 0\nH 0 0 0\n'
expect_error 'atom coordinates must not exceed 1e100 bohr: "H 1e200 0 0"' -P1 -M100
input=$'H 1e100 0 0\nH 0 -1e100 0\n'
run -Ubohr -jalign -P1 -M100
[ "$status" -eq 0 ] && grep -q '^done$' "$tmp/out" || fail "align at the bound: $(cat "$tmp/err")"
# A thousand heavy atoms spread to the bound, with standard masses and with
# the largest accepted (masses are bounded too, so that the moments of
# inertia stay finite): the inertia tensor stays finite. A larger mass is
# refused when read.
for mass in "" " m=1e60"; do
    input=$(awk -v m="$mass" 'BEGIN { srand(3); for (i = 0; i < 1000; i++)
        printf "Au %.6e %.6e %.6e%s\n", (2 * rand() - 1) * 1e100, (2 * rand() - 1) * 1e100, (2 * rand() - 1) * 1e100, m }')
    for job in align vel; do
        run -Ubohr -j$job -P1 -M100
        [ "$status" -eq 0 ] && ! grep -v '^step' "$tmp/out" | grep -q nan && grep -q '^done$' "$tmp/out" \
            || fail "$job of 1000 atoms${mass} at the bound: status $status, $(cat "$tmp/err")"
    done
done
input=$'H 0 0 0 m=1e300\nH 1e5 0 0 m=1e300\n'
expect_error "atom mass must not exceed 1e60 dalton: 1e300" -Ubohr -jalign -P1 -M100
# Masses of 1e10 dalton hold atoms in place: they move by rounding only.
input=$'Ar 0 0 0 m=1e10\nAr 0 0 3.5 v=0.001 0 0\nAr 1e5 0 0 m=1e10\n'
for args in "-jalign" "-jnve -mljtest -I3"; do
    run $args -P1 -M100
    [ "$status" -eq 0 ] && grep -q '^done$' "$tmp/out" || fail "masses of 1e10 dalton, $args: $(cat "$tmp/err")"
done

# Coincident atoms: every job that builds a basis, a bond graph or pair
# distances names them; align and vel only move the masses and run.
input=$'H 0 0 0\nO 0 0 1\nH 0 0 0\n'
for args in "-jsp" "-jsp -mpbe" "-jgrad" "-jhs" "-jsp -mljtest" "-jopt -mljtest" "-joptl -mljtest" \
    "-jnve -mljtest" "-jngr -mljtest" "-jnhs -mljtest" "-jbond" "-jnop"; do
    expect_error "atoms 1 and 3 are at the same position" $args -I2 -P1 -M100
    grep -q '^step' "$tmp/out" && fail "$args: coincident atoms printed a step"
done
for job in align vel; do
    run -j$job -P1 -M100
    [ "$status" -eq 0 ] && grep -q '^done$' "$tmp/out" || fail "coincident atoms, $job: $(cat "$tmp/err")"
done

# Numbers too wide for their printed field widen the block's columns, so
# each keeps a space before it.
input=$'H 1e20 0 0\nH 0 0 0\n'
run -Ubohr -jalign -P1 -M10
[ "$status" -eq 0 ] && grep -q "^ H  100000000000000000000.00000$(printf '%21s0.00000' '' '')$" "$tmp/out" \
    && grep -Eq '^ H +-50000000000000000000.0000000000 +-0.0000000000 +0.0000000000$' "$tmp/out" \
    || fail "align of a far atom: status $status"
input=$'H 0 0 0\nH 0 0 0.74\n'
run -jvel -K1e308 -P1 -M10
[ "$status" -eq 0 ] && [ "$(grep -c '^ v=' "$tmp/out")" -eq 2 ] \
    && ! grep '^ v=' "$tmp/out" | grep -Eqv '^ v=( +-?[0-9]+\.[0-9]{10}){3}$' \
    || fail "vel at 1e308 K: status $status"
# The step line's energy widens the same way: Ar2 0.01 angstrom apart.
input=$'Ar 0 0 0\nAr 0.01 0 0\n'
run -mljtest -P1 -M10
[ "$status" -eq 0 ] && grep -q '^step 0   etot 482184888368211296256.0000000000    final step$' "$tmp/out" \
    || fail "step line of a huge energy: status $status, $(grep '^step' "$tmp/out")"

# Nearly coincident atoms end the run naming the nearest pair, with no step
# printed, wherever they would give a non-physical result: numerical
# derivatives whose displacements would span the pair (any method, below
# 0.01 bohr), ljtest optimisations and dynamics driven by its r^-12 forces
# (below 0.05 bohr), and internal coordinates that cannot be formed. A single energy,
# gradient or Hessian goes on while the method's numbers stay finite.
nd='the numerical derivatives displace atoms by 0.001 bohr and need them at least 0.01 bohr apart'
lj="optimisation and dynamics on ljtest need atoms at least 0.05 bohr apart, closer the rounding of r^-12 exceeds a pair's well depth"
ic='the internal coordinates cannot be formed'
while IFS='|' read -r message args atoms; do
    input=$(printf '%b' "$atoms")$'\n'
    expect_error "atoms 1 and 2 are too close ($message" $args -P1 -M100
    grep -q '^step' "$tmp/out" && fail "$args: printed a step"
done <<END
1.89e-100 bohr): $nd|-mljtest -jnhs|Ar 0 0 0\nAr 0 0 1e-100
1.89e-100 bohr): $nd|-mljtest -jngr|Ar 0 0 0\nAr 0 0 1e-100
1.89e-100 bohr): $nd|-mhf -jnhs|H 0 0 0\nH 0 0 1e-100
0.00189 bohr): $nd|-mnone -jngr|H 0 0 0\nH 0 0 1e-3
1.89e-100 bohr): the ljtest energy or its derivatives are not finite|-mljtest -jhs|Ar 0 0 0\nAr 0 0 1e-100
1.89e-05 bohr): $lj|-mljtest -joptl|Ar 0 0 0\nAr 0 0 1e-5\nAr 0 3.8 0
1.89e-08 bohr): $lj|-mljtest -joptl|Ar 0 0 0\nAr 0 0 1e-8\nAr 0 3.8 0
1.89e-12 bohr): $lj|-mljtest -jopt|Ar 0 0 0\nAr 0 0 1e-12
1.89e-08 bohr): $lj|-mljtest -jopt|Ar 0 0 0\nAr 0 0 1e-8
0.00189 bohr): $lj|-mljtest -jopt|Ar 0 0 0\nAr 0 0 1e-3
0.0101 bohr): $lj|-mljtest -jopt -Ubohr|Ar 0 0 0\nAr 0 0 0.0101
0.0499 bohr): $lj|-mljtest -joptl -Ubohr|Ar 0 0 0\nAr 0 0 0.0499\nAr 0 7.2 0
9.45e-13 bohr): $lj|-mljtest -jnve -I10|Ar 0 0 0\nAr 5e-13 0 0\nAr 3.8 0 0\nAr 0 3.8 0\nAr 0 0 3.8
1.89e-300 bohr): $ic|-mnone -jnop -v|H 0 0 0\nH 0 0 1e-300
1.89e-200 bohr): $ic|-mnone -jnop -v|H 0 0 0\nH 0 0 1e-200
1.89e-320 bohr): $ic|-mnone -jnop -v|H 0 0 0\nH 0 0 1e-320
4.16e-308 bohr): $ic|-mnone -jnop -v -c1|He 0 0 0\nH 0 0 2.2e-308
1.89e-300 bohr): $ic|-mljtest -jnop -v|Ne 0 0 0\nNe 0 0 1e-300\nNe 3 0 0\nNe 0 3 0\nNe 3 3 0
END
# Ordinary close contacts run: H2 at 0.3 angstrom, an ljtest cluster at 2 to
# 3 angstrom, pairs just beyond the bounds; Hartree-Fock optimises H2 from
# 0.001 angstrom, and internal coordinates form down to where the squared
# distance underflows.
while IFS='|' read -r args atoms; do
    input=$(printf '%b' "$atoms")$'\n'
    run $args -P2 -M100
    [ ! -s "$tmp/err" ] && grep -q '^done$' "$tmp/out" || fail "$args, $atoms: $(cat "$tmp/err")"
done <<'END'
-mhf -jopt|H 0 0 0\nH 0 0 0.3
-mhf -jnhs|H 0 0 0\nH 0 0 0.3
-mhf -jopt|H 0 0 0\nH 0 0 1e-3
-mljtest -jnhs|Ar 0 0 0\nAr 0 0 2\nAr 0 2.5 0\nAr 2.2 1 1
-mljtest -jnve -I3|Ar 0 0 0\nAr 0 0 2\nAr 0 2.5 0\nAr 2.2 1 1
-mljtest -jopt -I3|Ar 0 0 0\nAr 0 0 2\nAr 0 2.5 0\nAr 2.2 1 1
-mljtest -jngr -Ubohr|Ar 0 0 0\nAr 0 0 0.0101
-mljtest -jnve -I2 -Ubohr|Ar 0 0 0\nAr 0 0 0.0501
-mljtest -jopt -Ubohr|Ar 0 0 0\nAr 0 0 0.0501
-mnone -jnop -v|H 0 0 0\nH 0 0 1e-100
END

# Dynamics that leave the numbers end with an error at that step, not with
# steps of "etot inf" and a converged record: a hydrogen of 1e-10 dalton
# flung past the 1e4 bohr that Hartree-Fock takes, and ljtest atoms flung
# past the input's bound of 1e100 bohr by a huge time step.
input=$'H 0 0 0 m=1e-10\nH 0 0 0.74\n'
expect_error "nve: the trajectory ran away at step 1 (atom 1 at 1.2976e+08 bohr, beyond the 1e4 bohr that Hartree-Fock and DFT take): time step too long for the forces, or atoms too close" \
    -jnve -I10 -P1 -M100
input=$'Ar 0 0 0\nAr 0.03 0 0\nAr 3.8 0 0\nAr 0 3.8 0\nAr 0 0 3.8\n'
expect_error "nve: the trajectory ran away at step 1 (total energy 2.16418e+192): time step too long for the forces, or atoms too close" \
    -mljtest -jnve -I10 -S1e80 -P1 -M10
grep -q 'etot inf' "$tmp/out" && fail "runaway nve printed an infinite energy"

# The method none: everything up to the energy, then its refusal.
input=$'-P3 -v\nH 0 0 0 m=2.014\n'
run -mnone -M 50
cat >"$tmp/expected" <<'END'
korvel v3.0 x86_64 single-node
 -c0 -D8 -G1 -gsad -I200 -i50 -jsp -K300.0 -mnone -R0 -S1.0 -s0 -T6 -t9 -Uang
 H     0.00000    0.00000    0.00000
atom masses in Dalton:
  1 H  Hydrogen     Z=1     m=   2.01400
using 3 thread(s) on 1 node(s) and 50 MB per-node memory limit
error: energy not available for this method
END
[ "$status" -eq 1 ] || fail "-mnone: status $status"
diff -u "$tmp/expected" "$tmp/out" || fail "-mnone output"
[ "$(cat "$tmp/err")" = "error: energy not available for this method" ] || fail "-mnone stderr"

# A basis set published for use with a core potential is refused for the
# atoms it would leave with their core electrons in valence functions, after
# the geometry printout; a method without a basis never looks at it.
input=$'H 0 0 0\nI 0 0 1.609\n'
run -b def2-SVP -P1
[ "$status" -eq 1 ] && grep -q '^error: def2svp basis set for I needs an effective core potential, which korvel does not use; all-electron sets for I: .* dzp .*ccpvtzdk' "$tmp/err" \
    || fail "core potential refusal: status $status, $(cat "$tmp/err")"
grep -q '^ I .*  def2svp $' "$tmp/out" || fail "core potential refusal: no geometry printout"
grep -q 'step 0' "$tmp/out" && fail "core potential refusal: a step was printed"
run -b def2-SVP -mljtest -P1
[ "$status" -eq 0 ] || fail "def2-SVP iodine with ljtest: status $status"
# Iodine in an all-electron set next to hydrogen in def2-SVP runs.
input=$'H 0 0 0 def2-SVP\nI 0 0 1.609 cc-pVTZ-DK\n'
run -P2
[ "$status" -eq 0 ] && grep -q '^step 0   etot  -6667\.86' "$tmp/out" \
    || fail "HI with iodine in cc-pVTZ-DK: status $status"

# A parameter line may start with blanks; the command line overrides it.
input=$'  -mljtest -jnop -U bohr\nH 0 0 0\n'
run -mnone -P1
[ "$status" -eq 0 ] && grep -q -- '-jnop -K300.0 -mnone .* -Ubohr$' "$tmp/out" && grep -q '^done$' "$tmp/out" \
    || fail "parameter line with blanks: status $status"

# Forced method and job, and the Hessian size limit.
input=$'H 0 0 0\n'
run -jbond -mhf
grep -q -- ' -jbond -K300.0 -mnone ' "$tmp/out" || fail "-jbond -mhf does not echo -mnone"
[ "$status" -eq 0 ] && grep -q '^list of bonds:$' "$tmp/out" || fail "bond job"
awk 'BEGIN { for (i = 0; i < 2001; i++) printf "H %d 0 0\n", 3 * i }' >"$tmp/h2001.inp"
# 2000 atoms stay with opt; two of them coincide, so the job refuses the
# geometry at once instead of optimising 2000 atoms.
{ head -1999 "$tmp/h2001.inp"; echo "H 0 0 0"; } >"$tmp/h2000.inp"
"$korvel" -jopt -mnone "$tmp/h2001.inp" >"$tmp/out" 2>"$tmp/err"
grep -q -- ' -joptl ' "$tmp/out" || fail "2001 atoms: opt did not become optl"
"$korvel" -jopt -mljtest "$tmp/h2000.inp" >"$tmp/out" 2>"$tmp/err"
grep -q -- ' -jopt ' "$tmp/out" || fail "2000 atoms: opt did not stay opt"
grep -q '^error: atoms 1 and 2000 are at the same position$' "$tmp/err" || fail "coincident atoms"
awk 'BEGIN { for (i = 0; i < 15447; i++) printf "H %d 0 0\n", 3 * i }' >"$tmp/h15447.inp"
input=""
expect_error "too many atoms for Hessian" -jhs -mnone "$tmp/h15447.inp"

# Every job completes on the test potential; a job not in this build would
# end with a message and print no step.
input=$'H 0 0 0\nH 0 0 2\n'
for job in ngr opt optl nve vel nhs align bond; do
    run -mljtest -I3 -j$job
    # Status 1 without an error line: complete, but the optimisation did not
    # converge in three steps.
    if [ "$status" -eq 1 ] && [ -s "$tmp/err" ]; then
        [ "$(cat "$tmp/err")" = "error: job $job not available in this build" ] \
            && ! grep -q '^step' "$tmp/out" || fail "job $job: $(cat "$tmp/err")"
    else
        grep -q '^done$' "$tmp/out" || fail "job $job: status $status"
    fi
done
# Exit status 1 after complete output when the final step is not converged:
# an optimisation stopped by -I, an SCF out of cycles (single point, and
# dynamics whose step did not converge).
for job in opt optl; do
    run -mljtest -I2 -j$job
    [ "$status" -eq 1 ] && grep -q '^OPTIMIZATION PROCEDURE FAILED TO CONVERGE$' "$tmp/out" \
        && grep -q '^done$' "$tmp/out" && [ ! -s "$tmp/err" ] || fail "$job -I2: status $status"
done
input=$'O 0 0 0.12\nH 0 0.76 -0.47\nH 0 -0.76 -0.47\n'
for job in sp nve; do
    run -mhf -i2 -I2 -P2 -j$job
    [ "$status" -eq 1 ] && grep -q '^SCF PROCEDURE FAILED TO CONVERGE$' "$tmp/out" \
        && grep -q '^done$' "$tmp/out" && [ ! -s "$tmp/err" ] || fail "$job -i2: status $status"
done
# A gradient or Hessian behind an SCF out of cycles is not computed: its
# block is printed filled with zeros, and the final record says it did not
# converge and carries the same zeros.
for job in grad hs; do
    run -mhf -i2 -P2 -J -j$job
    block=$(sed -n '/^final \(energy gradient on atoms\|Hessian\):$/,/^wall clock time/p' "$tmp/out" \
        | sed '1d;$d' | grep -v '^ *atoms ')
    [ "$status" -eq 1 ] && grep -q '^SCF PROCEDURE FAILED TO CONVERGE$' "$tmp/out" \
        && [ -n "$block" ] && ! grep -q '[1-9]' <<<"$block" || fail "$job -i2: block $block"
    arrays=$(grep -o '"\(grad\|hess\)":\[[^]]*\]' "$tmp/err")
    grep -q '"converged":false' "$tmp/err" && [ "$(grep -c . <<<"$arrays")" -eq 2 ] \
        && ! sed 's/"[a-z]*"://g' <<<"$arrays" | grep -q '[1-9]' || fail "$job -i2: record $(cat "$tmp/err")"
done
run -mhf -P2
[ "$status" -eq 0 ] || fail "converged sp: status $status"
input=$'H 0 0 0\nH 0 0 2\n'
run -mnone -jnop -v
[ "$status" -eq 0 ] && grep -q '^found 6 delocalized internal coordinates$' "$tmp/out" \
    || fail "nop -v internal coordinates"
for method in hf pbe; do
    run -m$method
    [ "$status" -eq 0 ] && grep -q '^done$' "$tmp/out" || fail "$method with the default SAD guess: $(cat "$tmp/err")"
done

# The thread count is capped at 192, also when OpenMP's default is larger,
# with a note that says so.
input=$'H 0 0 0\n'
printf 'H 0 0 0\n' | OMP_NUM_THREADS=256 "$korvel" -mnone -jnop -M1 >"$tmp/out" 2>&1
grep -q '^using 192 thread(s) on 1 node(s) and 1 MB per-node memory limit$' "$tmp/out" || fail "thread cap"
grep -q '^note: OMP_NUM_THREADS=256 asks for 256 threads, more than the 192 that korvel runs: the run uses 192 thread(s)$' "$tmp/out" \
    || fail "thread cap: no note"
printf 'H 0 0 0\n' | OMP_NUM_THREADS=192 "$korvel" -mnone -jnop -M1 >"$tmp/out" 2>&1
grep -q '^note:' "$tmp/out" && fail "192 threads: a note"

# An argument that is not valid UTF-8 (a legal file name) is an input error.
"$korvel" $'\xff.inp' >"$tmp/out" 2>"$tmp/err"
status=$?
[ "$status" -eq 1 ] && [ "$(wc -l <"$tmp/err")" -eq 1 ] && grep -q 'not valid UTF-8' "$tmp/err" \
    || fail "invalid UTF-8 argument: status $status"

# Output or JSON naming the input file, or output and JSON naming one file,
# are refused before anything is truncated: the input stays as it is, and a
# named file that is not the input takes the error line (once, where output
# and JSON name one file), so that no earlier report is left in it.
printf -- '-mljtest\nH 0 0 0\nH 0 0 2\n' >"$tmp/in.inp"
cp "$tmp/in.inp" "$tmp/in.copy"
ln "$tmp/in.inp" "$tmp/link.inp"
# Each case: the file arguments, the reason the last one is refused and
# whether out.txt is named.
for case in "in.inp in.inp|it is the input file|" "in.inp out.txt in.inp|it is the input file|named" \
    "in.inp link.inp|it is the input file|" "in.inp out.txt out.txt|it is the output file as well|named"; do
    IFS='|' read -r args reason named <<<"$case"
    # An earlier run's report.
    printf 'korvel v3.0 x86_64 single-node\ndone\n' >"$tmp/out.txt"
    (cd "$tmp" && "$korvel" $args >/dev/null 2>"$tmp/err")
    status=$?
    last=${args##* }
    [ "$status" -eq 1 ] && [ "$(cat "$tmp/err")" = "error: unable to write file: $last: $reason" ] \
        || fail "same file '$args': status $status, $(cat "$tmp/err")"
    cmp -s "$tmp/in.inp" "$tmp/in.copy" || fail "same file '$args': input changed"
    expected=$(printf 'korvel v3.0 x86_64 single-node\ndone')
    [ -n "$named" ] && expected=$(cat "$tmp/err")
    [ "$(cat "$tmp/out.txt")" = "$expected" ] || fail "same file '$args': output '$(cat "$tmp/out.txt")'"
done
rm -f "$tmp/new.txt"
(cd "$tmp" && "$korvel" in.inp new.txt new.txt >/dev/null 2>"$tmp/err")
[ "$?" -eq 1 ] && grep -q 'unable to write file: new.txt: it is the output file as well$' "$tmp/err" || fail "new output and JSON naming one file"
[ "$(cat "$tmp/new.txt")" = "$(cat "$tmp/err")" ] || fail "output and JSON naming one new file: '$(cat "$tmp/new.txt")'"
# A JSON path that cannot be opened (missing directory, a directory) is
# reported on the terminal's standard error, and the output file holds the
# error line.
mkdir "$tmp/dir"
for case in "$tmp/missing/j.json|No such file or directory" "$tmp/dir|Is a directory"; do
    IFS='|' read -r json reason <<<"$case"
    rm -f "$tmp/new.txt"
    (cd "$tmp" && "$korvel" in.inp new.txt "$json" >"$tmp/out" 2>"$tmp/err")
    status=$?
    [ "$status" -eq 1 ] && [ "$(cat "$tmp/err")" = "error: unable to write file: $json: $reason" ] \
        || fail "JSON '$json': status $status, stderr '$(cat "$tmp/err")'"
    [ "$(cat "$tmp/new.txt")" = "$(cat "$tmp/err")" ] || fail "JSON '$json': output file '$(cat "$tmp/new.txt")'"
done
# An output path that is a directory, and a directory as input file.
expect_error "unable to write file: $tmp/dir: Is a directory" "$tmp/in.inp" "$tmp/dir"
expect_error "unable to read file: $tmp/dir: Is a directory" "$tmp/dir"
(cd "$tmp" && "$korvel" -P1 in.inp out.txt out.json 2>/dev/null)
[ "$?" -eq 0 ] && grep -q '^done$' "$tmp/out.txt" && [ "$(wc -l <"$tmp/out.json")" -eq 1 ] || fail "distinct files"

# Failed writes at the end of a run: status 1 and a message, never "done".
"$korvel" -P1 "$tmp/in.inp" >/dev/full 2>"$tmp/err"
status=$?
[ "$status" -eq 1 ] && [ "$(cat "$tmp/err")" = "error: unable to write standard output" ] \
    || fail "stdout to /dev/full: status $status, $(cat "$tmp/err")"
# The output or the JSON file on a full disk: the message names that file
# and reaches the other file and, since a file of the run failed, the
# standard error the run started with.
for files in "/dev/full $tmp/full.json" "$tmp/full.out /dev/full"; do
    read -r output json <<<"$files"
    rm -f "$tmp/full.out" "$tmp/full.json"
    "$korvel" -P1 "$tmp/in.inp" "$output" "$json" 2>"$tmp/err"
    status=$?
    other=$tmp/full.out
    [ "$output" = /dev/full ] && other=$tmp/full.json
    [ "$status" -eq 1 ] && ! grep -q '^done$' "$tmp/full.out" 2>/dev/null \
        && grep -q '^error: unable to write file: /dev/full$' "$other" \
        && [ "$(cat "$tmp/err")" = "error: unable to write file: /dev/full" ] \
        || fail "output and JSON '$files': status $status, stderr '$(cat "$tmp/err")'"
done
# Both on one full disk (a small file system, where this process may mount
# one): the report fills it first, and the message names both files, the
# report's first, and says why.
mkdir "$tmp/small"
if mount -t tmpfs -o size=16k tmpfs "$tmp/small" 2>/dev/null; then
    { echo "-mljtest"; for i in $(seq 0 59); do echo "H 0 0 $((2 * i))"; done; } >"$tmp/h60.inp"
    # 4 KB left: the report takes it all, the JSON record gets nothing.
    head -c 12288 /dev/zero >"$tmp/small/filler"
    "$korvel" -P1 -J "$tmp/h60.inp" "$tmp/small/o.out" "$tmp/small/j.json" 2>"$tmp/err"
    status=$?
    [ "$status" -eq 1 ] && [ "$(cat "$tmp/err")" = "error: unable to write file: $tmp/small/o.out: no space left on the disk, nor the JSON file: $tmp/small/j.json: no space left on the disk" ] \
        || fail "full disk: status $status, stderr '$(cat "$tmp/err")'"
    # 8 KB left: the report fills it, the JSON record still fits.
    rm -f "$tmp/small/"*
    head -c 8192 /dev/zero >"$tmp/small/filler"
    "$korvel" -P1 -J "$tmp/h60.inp" "$tmp/small/o.out" "$tmp/small/j.json" 2>"$tmp/err"
    status=$?
    [ "$status" -eq 1 ] && [ "$(cat "$tmp/err")" = "error: unable to write file: $tmp/small/o.out: no space left on the disk" ] \
        || fail "full disk, report only: status $status, stderr '$(cat "$tmp/err")'"
    umount "$tmp/small"
else
    echo "skipped: a full disk needs a small file system (mount -t tmpfs), which cannot be mounted here"
fi
# Beyond the file-size limit the run is not killed by SIGXFSZ: the failed
# write ends it with status 1 and a message that names the file and the
# limit. ulimit -f counts 1024-byte blocks here; the report is longer.
{
    echo "-mljtest"
    for i in $(seq 0 19); do echo "H 0 0 $((2 * i))"; done
} >"$tmp/long.inp"
for to in file stdout; do
    rm -f "$tmp/limited.out"
    if [ $to = file ]; then
        (ulimit -f 1; "$korvel" -P1 "$tmp/long.inp" "$tmp/limited.out" 2>"$tmp/err")
        status=$?
        expected="error: unable to write file: $tmp/limited.out: file size limit reached (ulimit -f)"
    else
        (ulimit -f 1; "$korvel" -P1 "$tmp/long.inp" >"$tmp/limited.out" 2>"$tmp/err")
        status=$?
        expected="error: unable to write standard output: file size limit reached (ulimit -f)"
    fi
    [ "$status" -eq 1 ] && [ "$(cat "$tmp/err")" = "$expected" ] && [ "$(wc -c <"$tmp/limited.out")" -eq 1024 ] \
        || fail "file-size limit on $to: status $status, stderr '$(cat "$tmp/err")'"
done
# Standard output closed by the caller and no output file: the report has
# nowhere to go, so the run ends before it starts (no JSON record) with
# status 1 and the message on standard error.
printf 'H 0 0 0\nH 0 0 2\n' | "$korvel" -P1 -mljtest -J >&- 2>"$tmp/err"
status=$?
[ "$status" -eq 1 ] && [ "$(cat "$tmp/err")" = "error: unable to write standard output" ] \
    || fail "stdout closed, no output file: status $status, stderr '$(cat "$tmp/err")'"
"$korvel" -P1 "$tmp/in.inp" >&- 2>&-
status=$?
[ "$status" -eq 1 ] || fail "stdout and stderr closed, no output file: status $status"
# Standard error closed by the caller: JSON asked of it (-J, or -J on the
# parameter line) and no JSON file ends the run before it starts, with the
# message on standard output; without JSON, or with a JSON file, it runs.
# Each case: options, expected status, the last line of standard output.
printf -- '-J -mljtest\nH 0 0 0\nH 0 0 2\n' >"$tmp/json_line.inp"
closed_err_message="error: unable to write JSON output: standard error is closed (give a JSON file, or leave out -J)"
cases=(
    "-J $tmp/in.inp|1|$closed_err_message"
    "-JJ $tmp/in.inp|1|$closed_err_message"
    "$tmp/json_line.inp|1|$closed_err_message"
    "$tmp/in.inp|0|done"
    "-J $tmp/in.inp $tmp/closed.out $tmp/closed.json|0|"
)
for case in "${cases[@]}"; do
    IFS='|' read -r args want last <<<"$case"
    rm -f "$tmp/closed.json"
    "$korvel" -P1 $args >"$tmp/out" 2>&-
    status=$?
    [ "$status" -eq "$want" ] && [ "$(tail -n 1 "$tmp/out")" = "$last" ] \
        || fail "stderr closed, '$args': status $status, stdout ends '$(tail -n 1 "$tmp/out")'"
done
[ "$(wc -l <"$tmp/closed.json")" -eq 1 ] || fail "stderr closed, JSON file: no record"
# Standard streams closed by the caller: the output file still gets the
# whole report, or the error line.
rm -f "$tmp/closed.out"
"$korvel" -P1 "$tmp/in.inp" "$tmp/closed.out" >&- 2>"$tmp/err"
status=$?
[ "$status" -eq 0 ] && grep -q '^done$' "$tmp/closed.out" && [ ! -s "$tmp/err" ] \
    || fail "stdout closed: status $status, stderr '$(cat "$tmp/err")'"
rm -f "$tmp/closed.out"
"$korvel" -P1 "$tmp/in.inp" "$tmp/closed.out" <&- >&- 2>&-
status=$?
[ "$status" -eq 0 ] && grep -q '^done$' "$tmp/closed.out" || fail "all standard streams closed: status $status"
printf 'H 0 0 nan\n' >"$tmp/bad.inp"
"$korvel" -P1 "$tmp/bad.inp" "$tmp/closed.out" <&- >&- 2>&-
status=$?
[ "$status" -eq 1 ] && [ "$(cat "$tmp/closed.out")" = 'error: invalid atom format: "H 0 0 nan"' ] \
    || fail "all standard streams closed, bad input: status $status, output '$(cat "$tmp/closed.out")'"
python3 - "$korvel" "$tmp/in.inp" <<'END' || fail "closed pipe"
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
p = subprocess.run([sys.argv[1], "-P1", sys.argv[2]], stdout=w, stderr=subprocess.PIPE)
ok = p.returncode == 1 and p.stderr.decode() == "error: unable to write standard output\n"
if not ok:
    print("closed pipe: status", p.returncode, p.stderr.decode())
sys.exit(0 if ok else 1)
END

# Integral work areas beyond the memory limit: a caesium atom in cc-pVQZ-DK
# touches 1.9 GB of work area per thread; the run is refused before its
# first integral, with the memory it needs (the work areas: it then runs
# with direct integrals), the option that lowers it and, apart, what the
# 73 MB of in-core integrals add (less the MB that the in-core mode's
# buffers may take less per thread).
input=$'Cs 0 0 0\n'
printf '%s' "$input" | timeout 60 "$korvel" -P 2 -M 1000 -bccpvqzdk -u -s1 >"$tmp/out" 2>"$tmp/err"
status=$?
# (1963 MB per thread where the generated kernels serve, more without them.)
[ "$status" -eq 1 ] && grep -Eqx 'error: the integrals need [0-9]{4,} MB per node \(2 thread\(s\) x [0-9]{4,} MB of work area\), more than the 1000 MB memory limit: use fewer threads \(-P\); in-core integrals take 7[0-4] MB more' "$tmp/err" \
    || fail "work areas beyond -M: status $status, stderr '$(cat "$tmp/err")'"

# Under an address-space limit (as batch schedulers set one) a failed
# allocation ends the run with its message and status 1, at once: no hang in
# library destructors, no abort. Sanitizer builds reserve more address space
# than any such limit allows, so they skip this.
if [ -z "${KORVEL_SANITIZED:-}" ]; then
    # Five waters in cc-pVTZ with a memory limit that asks for in-core
    # integrals: more than 1.2 or 2.4 GB of address space. The message names
    # the -M values that take direct integrals, and, the direct mode's
    # buffers being the team's, fewer threads too.
    for i in 0 1 2 3 4; do
        printf 'O %d 0 0.12\nH %d 0.76 -0.47\nH %d -0.76 -0.47\n' $((3 * i)) $((3 * i)) $((3 * i))
    done >"$tmp/waters.inp"
    for limit in 1200000 2400000; do
        (ulimit -v $limit; OPENBLAS_NUM_THREADS=2 timeout 120 "$korvel" -P2 -M 1000000 -bccpvtz "$tmp/waters.inp" \
            >"$tmp/out" 2>"$tmp/err")
        status=$?
        # The range's low end is the direct mode's need, which follows the
        # integral library's work areas.
        [ "$status" -eq 1 ] && [[ "$(cat "$tmp/err")" =~ ^"error: malloc: unable to allocate memory under the memory limits (ulimit -v $limit KB): raise them, or run fewer threads (-P); this is the 6793 MB of in-core integrals that -M 1000000 allows: -M 0, or an -M from "[0-9]+" to "[0-9]+", takes direct integrals, which store none"$ ]] \
            || fail "ulimit -v $limit: status $status, $(tail -1 "$tmp/err")"
    done
fi

[ "$failures" -eq 0 ]
