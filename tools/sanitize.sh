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
# only normal ends. The CLI tests skip what address-space limits cannot do
# under the sanitizer.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export KORVEL_SANITIZED=1
status=0
(cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 3000) || status=1
python3 "$src/tools/fuzz_input.py" "$dir/korvel" --cases "$cases" --seconds 900 --jobs "$jobs" || status=1
exit $status
