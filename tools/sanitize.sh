#!/usr/bin/env bash
# Builds korvel and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in a directory of its own, runs the whole test
# suite there, then a mutation-fuzz run of the input reader with the
# instrumented program. The plain build and CI are not touched.
# Usage: tools/sanitize.sh [build directory] [parallel jobs] [fuzz cases]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$src/build-sanitize}
jobs=${2:-6}
cases=${3:-3000}

cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS="-g -fno-sanitize-recover=undefined" >/dev/null
cmake --build "$dir" -j "$jobs"

# Huge requests must come back as null (the engine reports them) rather than
# stop the sanitizer; fatal errors end with _exit, so leak checks at exit see
# only normal ends. Reports go to log files, not to the standard error that
# the tests compare, and end the process with status 86, which no test
# accepts. The CLI tests skip what address-space limits cannot do under the
# sanitizer.
logs=$dir/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:exitcode=86:log_path=$logs/asan
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86:log_path=$logs/ubsan
export KORVEL_SANITIZED=1
status=0
(cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 3000) || status=1
python3 "$src/tools/fuzz_input.py" "$dir/korvel" --cases "$cases" --seconds 900 --jobs "$jobs" || status=1
# Warnings about requests returned as null are expected; anything else is a
# finding.
if grep -l -E "ERROR: |runtime error:" "$logs"/* 2>/dev/null; then
    echo "sanitize: reports in the files above"
    status=1
fi
exit $status
