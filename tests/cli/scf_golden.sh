#!/bin/bash
# Golden end-to-end report of a Hartree-Fock single point, banner to "done".
# Usage: scf_golden.sh <korvel> <source_dir> [--update]
set -u
. "$2/tests/cli/lib/common.sh" "$@"
update=${3:-}
golden=$src/tests/cli/golden
source "$src/tests/cli/lib/golden.sh"

# One thread keeps every sum in one order.
"$korvel" -vv -P1 -M1000 -t10 "$src/tests/fixtures/water_ccpvdz.inp" 2>"$tmp/err" | filter >"$tmp/out"
echo "status ${PIPESTATUS[0]}" >>"$tmp/out"
cat "$tmp/err" >>"$tmp/out"
check water_ccpvdz_hf_vv.out "$tmp/out"

[ "$failures" -eq 0 ]
