#!/bin/bash
# The program copied alone to another folder runs without its build folder
# and with the BLAS it was built with, whatever the environment offers: it
# loads nothing from the build folder, and neither the system's choice of
# BLAS nor LD_LIBRARY_PATH replaces its own. The copy runs a water energy
# with the build folder and the serial OpenBLAS's library folder hidden (a
# private mount namespace lays empty folders over them), and must give the
# energy of the program in place. Without the means to hide folders (no root
# and no user namespaces), the libraries the loader picks for the copy are
# checked instead. Then the copy runs with LD_LIBRARY_PATH pointing at the
# folder of Debian's OpenMP build of OpenBLAS under memory limits (on every
# machine) and, where that build is installed, under the settings where it
# hangs or takes over the thread count.
# Usage: standalone_copy.sh <korvel> <source_dir>
set -u
. "$2/tests/cli/lib/common.sh" "$@"

build=$(dirname "$korvel")
serial_blas=/usr/lib/x86_64-linux-gnu/openblas-serial
openmp_blas=/usr/lib/x86_64-linux-gnu/openblas-openmp
mkdir "$tmp/bin" "$tmp/empty"
cp "$korvel" "$tmp/bin/korvel"
copy=$tmp/bin/korvel
cp "$src/examples/water.inp" "$tmp/water.inp"
energy() { grep -m1 '^step 0 ' "$1" | awk '{print $4}'; }
timeout 120 "$korvel" -P 2 "$tmp/water.inp" >"$tmp/in_place" 2>/dev/null || fail "program in place"
reference=$(energy "$tmp/in_place")

# The copy with the build folder and the serial BLAS folder hidden, in a
# private mount namespace (as root, or as a user mapped to root where user
# namespaces are allowed).
hidden="$build"
[ -d "$serial_blas" ] && hidden="$hidden $serial_blas"
flags=""
if unshare --mount true 2>/dev/null; then
    flags="--mount"
elif unshare --map-root-user --mount true 2>/dev/null; then
    flags="--map-root-user --mount"
fi
if [ -n "$flags" ]; then
    # shellcheck disable=SC2086
    unshare $flags sh -c 'program=$1 input=$2; shift 2
        for dir; do mount -t tmpfs none "$dir" && [ -z "$(ls -A "$dir")" ] || exit 99; done
        exec timeout 120 "$program" -P 2 "$input"' sh "$copy" "$tmp/water.inp" $hidden \
        >"$tmp/copy" 2>"$tmp/err"
    status=$?
    [ "$status" -ne 99 ] || fail "folders not hidden: $hidden"
else
    echo "folders cannot be hidden here: checking the loader's choice of libraries"
    timeout 120 "$copy" -P 2 "$tmp/water.inp" >"$tmp/copy" 2>"$tmp/err"
    status=$?
fi
[ "$status" -eq 0 ] || fail "copy: status $status, $(tail -2 "$tmp/err")"
[ "$(energy "$tmp/copy")" = "$reference" ] \
    || fail "copy: energy '$(energy "$tmp/copy")', in place '$reference'"

# The loader's choice, with LD_LIBRARY_PATH at every BLAS folder there is:
# nothing from the build folder, nothing missing, and no shared BLAS,
# LAPACK or libxc, whose builds would then be the environment's choice.
LD_LIBRARY_PATH="$openmp_blas:$serial_blas" ldd "$copy" >"$tmp/ldd" 2>&1 \
    || fail "ldd: $(cat "$tmp/ldd")"
! grep -Eq "not found|$build|lib(open)?blas|liblapack|libxc" "$tmp/ldd" \
    || fail "libraries from the build folder, missing or replaceable: $(cat "$tmp/ldd")"

# The copy keeps the program's waiting policy for idle OpenMP threads (a
# short spin where the environment sets none), as the runtime reports it.
env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT LD_LIBRARY_PATH="$openmp_blas:$serial_blas" \
    OMP_DISPLAY_ENV=verbose timeout 60 "$copy" -h >/dev/null 2>"$tmp/err"
grep -q "^  GOMP_SPINCOUNT = '1000'$" "$tmp/err" \
    || fail "copy: the OpenMP runtime reports $(grep -m1 GOMP_SPINCOUNT "$tmp/err" || echo nothing)"

# run_cases <case>...: each case is a shell prefix (limits, or NAME=value
# words), the options, the input, the expected status, and an extended
# regular expression that the output file (a run that ran) or the last line
# of standard error (a refused one) must hold. The copy runs with
# LD_LIBRARY_PATH at the folder of Debian's OpenMP build of OpenBLAS, which
# must change nothing; where that build is absent the folder is empty.
run_cases() {
    local case prefix options input want pattern shell envs label status
    for case in "$@"; do
        IFS='|' read -r prefix options input want pattern <<<"$case"
        shell=""; envs=""
        case "$prefix" in
            *\;*) shell=${prefix%%;*}\;; envs=${prefix#*;} ;;
            *) envs=$prefix ;;
        esac
        label="LD_LIBRARY_PATH=$openmp_blas $prefix $options $input"
        (eval "$shell"; eval "exec env LD_LIBRARY_PATH=\"\$openmp_blas\" $envs timeout 60 \"\$copy\" \
            $options \"\$src/examples/\$input\"" >"$tmp/out" 2>"$tmp/err")
        status=$?
        [ "$status" -eq "$want" ] || { fail "$label: status $status, stderr '$(tail -2 "$tmp/err")'"; continue; }
        if [ "$want" -eq 0 ]; then
            grep -Eq "$pattern" "$tmp/out" || fail "$label: no line like '$pattern' in the output"
            [ "$(energy "$tmp/out")" = "$reference" ] || fail "$label: energy $(energy "$tmp/out"), not $reference"
        else
            tail -n 1 "$tmp/err" | grep -Eq "$pattern" \
                || fail "$label: standard error ends '$(tail -n 1 "$tmp/err")', not like '$pattern'"
        fi
    done
}

# Memory limits, on every machine: each run ends with a line that names the
# limit and says to raise it. Under 200000 KB of address space even one
# thread cannot run, so the line for the threads that cannot start at -P 7
# offers no fewer threads. Sanitizer builds reserve more address space than
# these allow.
if [ -z "${KORVEL_SANITIZED:-}" ]; then
    run_cases \
        "ulimit -v 200000;|-P 7|water_b3lyp_grad.inp|1|^error: unable to create 7 threads \(-P 7\) under the memory limits \(ulimit -v 200000 KB\): raise them$" \
        "ulimit -v 400000;|-P 7|water_b3lyp_grad.inp|1|^error: .* under the memory limits \(ulimit -v 400000 KB\): raise them" \
        "ulimit -d 100000;|-P 7|water_b3lyp_grad.inp|1|^error: .* under the memory limits \(ulimit -d 100000 KB\): raise them$" \
        "ulimit -d 800000;|-P 7|water_b3lyp_grad.inp|1|^error: .* under the memory limits \(ulimit -d 800000 KB\): raise them"
fi

if [ ! -d "$openmp_blas" ]; then
    echo "skipped: the runs beside the OpenMP build of OpenBLAS ($openmp_blas is absent;" \
         "Debian package libopenblas0-openmp)"
    [ "$failures" -eq 0 ]
    exit
fi

# The settings under which the OpenMP build of OpenBLAS would hang or take
# over the thread count.
run_cases \
    "OMP_THREAD_LIMIT=2|-P 4|water.inp|0|^note: OMP_THREAD_LIMIT=2 holds the run to 2 thread" \
    "|-P 100|water.inp|0|^using 100 thread\(s\)" \
    "OMP_STACKSIZE=100000G|-P 2|water.inp|1|^error: unable to create 2 threads \(-P 2\): OMP_STACKSIZE=100000G asks for"

# At -P 100 every step keeps the 100 threads: once the first step of an
# optimisation has been reported (the BLAS has run by then), the process
# still holds them. The count is judged only while the run is seen going on
# before and after it is read.
: >"$tmp/opt"
LD_LIBRARY_PATH="$openmp_blas" timeout 120 "$copy" -P 100 "$src/examples/water_opt.inp" \
    >"$tmp/opt" 2>/dev/null &
pid=$!
# timeout runs the program as its child.
while [ -z "$(grep -m1 '^step 0 ' "$tmp/opt")" ] && kill -0 "$pid" 2>/dev/null; do
    sleep 0.05
done
child=$(pgrep -P "$pid" | head -n 1)
threads=$(ls "/proc/$child/task" 2>/dev/null | wc -l)
if [ -n "$child" ] && kill -0 "$child" 2>/dev/null && ! grep -q '^wall clock' "$tmp/opt"; then
    [ "$threads" -eq 100 ] || fail "-P 100 optimisation: $threads threads after the first step"
else
    echo "-P 100 optimisation ended before its threads could be counted"
fi
wait "$pid" || fail "-P 100 optimisation: status $?"

[ "$failures" -eq 0 ]
