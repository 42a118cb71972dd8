#!/bin/bash
# A short mutation-fuzz run of the input reader: every mutated input ends
# with status 0 or with status 1 and one error line, in time.
# Usage: fuzz_input.sh <korvel> <source_dir>
set -u
exec python3 "$2/tools/fuzz_input.py" "$1" --cases 1000 --seconds 60 --jobs 2
