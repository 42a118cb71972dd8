#!/bin/bash
# Golden end-to-end report of a Hartree-Fock single point, banner to "done".
# Usage: scf_golden.sh <korvel> <source_dir> [--update]
set -u
korvel=$(realpath "$1")
src=$2
update=${3:-}
golden=$src/tests/cli/golden
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One thread keeps every sum in one order; timing lines differ between runs.
"$korvel" -vv -P1 -M1000 -t10 "$src/tests/fixtures/water_ccpvdz.inp" 2>"$tmp/err" \
    | sed -e 's/^wall clock time: .*/wall clock time: T/' -e 's/^usage estimate: .*/usage estimate: T/' \
    >"$tmp/out"
echo "status ${PIPESTATUS[0]}" >>"$tmp/out"
cat "$tmp/err" >>"$tmp/out"
if [ "$update" = "--update" ]; then
    cp "$tmp/out" "$golden/water_ccpvdz_hf_vv.out"
    exit 0
fi
diff -u "$golden/water_ccpvdz_hf_vv.out" "$tmp/out"
