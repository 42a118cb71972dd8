#!/bin/bash
# Golden end-to-end tests of the text report and JSON Lines.
# Usage: run_control_golden.sh <korvel> <source_dir> [--update]
set -u
. "$2/tests/cli/lib/common.sh" "$@"
update=${3:-}
golden=$src/tests/cli/golden
fixtures=$src/tests/fixtures

. "$src/tests/cli/lib/golden.sh"

# Comments, a parameter line, masses and velocities; JSON of the final step.
"$korvel" -J -v "$fixtures/water_ljtest.inp" 2>"$tmp/water.json" | filter >"$tmp/water.out"
echo "status $?" >>"$tmp/water.out"
check water_ljtest.out "$tmp/water.out"
check water_ljtest.json "$tmp/water.json"

# Hessian job with a JSON file argument, coordinates in bohr.
"$korvel" -P1 -M10 "$fixtures/trimer_bohr.inp" "$tmp/trimer.out" "$tmp/trimer.json"
echo "status $?" >>"$tmp/trimer.out"
filter <"$tmp/trimer.out" >"$tmp/trimer.txt"
check trimer_hs.out "$tmp/trimer.txt"
check trimer_hs.json "$tmp/trimer.json"

# Per-atom basis and grid completion as the geometry printout shows them
# (the banner, the options and the geometry come before the method runs).
"$korvel" -mb3lyp -P1 -M10 "$fixtures/basis_grid.inp" 2>/dev/null | head -6 >"$tmp/grid.out"
check basis_grid_dft.out "$tmp/grid.out"
"$korvel" -mhf -bccpvdz -P1 -M10 "$fixtures/basis_grid.inp" 2>/dev/null | head -6 >"$tmp/hf.out"
check basis_grid_hf.out "$tmp/hf.out"

# An iterative job at -JJ: steps 0 to 2 as ordinary blocks (with -vv), step
# 3 as the final block, one JSON record per step. The last six of the 16
# decimals are cut: BLAS kernels may round the final digits differently.
"$korvel" -JJ -vv -P1 -M10 "$fixtures/trimer_nve.inp" 2>"$tmp/nve.all" | filter >"$tmp/nve.out"
echo "status $?" >>"$tmp/nve.out"
sed -E 's/(\.[0-9]{10})[0-9]{6}/\1/g' "$tmp/nve.all" >"$tmp/nve.json"
check trimer_nve.out "$tmp/nve.out"
check trimer_nve.json "$tmp/nve.json"

# The no-op job with the method none: the smallest complete run.
printf 'H 0 0 1.0\n' | "$korvel" -mnone -jnop -Ubohr -J -P1 -M10 2>"$tmp/nop.json" | filter >"$tmp/nop.out"
echo "status $?" >>"$tmp/nop.out"
check nop.out "$tmp/nop.out"
check nop.json "$tmp/nop.json"

[ "$failures" -eq 0 ]
