#!/bin/bash
# Runs under the OpenMP settings and stack and memory limits that shells and
# batch systems set. Each must either run, with the same energy as a plain
# run and a note for a setting that was overridden, or end at once (status
# 1) with an error line, on both streams, that names the setting and says
# what to change; never hang, crash or end without a message. These runs
# keep OpenMP's waiting policy as the program ships it.
# Usage: thread_settings.sh <korvel> <source_dir>
set -u
. "$2/tests/cli/lib/common.sh" "$@"
unset OMP_WAIT_POLICY GOMP_SPINCOUNT OMP_NUM_THREADS

input="$src/examples/water.inp"
energy() { grep -m1 '^step 0 ' "$1" | awk '{print $4}'; }
timeout 120 "$korvel" -P 2 "$input" >"$tmp/plain" 2>/dev/null || fail "plain run"
reference=$(energy "$tmp/plain")

# Each case: a shell prefix (environment and limits), the options, the
# expected status, and an extended regular expression that the output file
# must hold (a note of a run that ran, the error line of a refused one).
cases=(
    "OMP_DYNAMIC=true|-P 2|0|^note: OMP_DYNAMIC=true is overridden: every parallel region runs 2 thread"
    "OMP_THREAD_LIMIT=1|-P 4|0|^note: OMP_THREAD_LIMIT=1 holds the run to 1 thread"
    "OMP_THREAD_LIMIT=3|-P 4|0|^using 3 thread\(s\)"
    "OMP_MAX_ACTIVE_LEVELS=0|-P 4|0|^note: OMP_MAX_ACTIVE_LEVELS=0 is overridden"
    "OMP_MAX_ACTIVE_LEVELS=0|-P 4|0|^using 4 thread\(s\)"
    "OMP_STACKSIZE=128K|-P 4|1|^error: OMP_STACKSIZE=128K gives each thread 128 KB of stack, less than the 2048 KB .*: set it to 2M or more, or unset it$"
    "OMP_STACKSIZE=256k|-P 4|1|^error: OMP_STACKSIZE=256k gives each thread 256 KB"
    "OMP_STACKSIZE=4M|-P 4|0|^using 4 thread\(s\)"
    "ulimit -Ss 256;|-P 4|0|^note: the stack limit \(ulimit -s 256 KB\) is raised to the 2048 KB"
    "ulimit -s 256;|-P 4|1|^error: the stack limit \(ulimit -s 256 KB, at most 256 KB\) is below the 2048 KB .*: raise it \(ulimit -s 2048\)$"
    "|-P 100|0|^using 100 thread\(s\)"
    "OMP_STACKSIZE=100000G|-P 2|1|^error: unable to create 2 threads \(-P 2\): OMP_STACKSIZE=100000G asks for 102400000 MB of stack per thread, more than the system grants: lower it \(the integrals need 2M\) or unset it$"
)
# Memory limits: sanitizer builds reserve more address space than these
# allow.
if [ -z "${KORVEL_SANITIZED:-}" ]; then
    cases+=(
        "ulimit -d 102400;|-P 7|1|^error: the BLAS library's 128 MB work buffer does not fit under the memory limits \(ulimit -d 102400 KB\): raise them$"
        "ulimit -v 409600; OMP_NUM_THREADS=15|-P 1|0|^using 1 thread\(s\)"
        "ulimit -v 409600; OMP_NUM_THREADS=60||1|^error: unable to create 60 threads \(OMP_NUM_THREADS=60\) under the memory limits \(ulimit -v 409600 KB\): raise them, or run fewer threads \(-P\)$"
        "ulimit -v 409600;|-P 60|1|^error: unable to create 60 threads \(-P 60\) under .*: raise them, or run fewer threads \(-P\)$"
    )
fi

# run_case <prefix> <options>: runs the program on the input into $tmp/out
# and $tmp/err, and returns its status. A prefix of NAME=value words sets
# the environment; one ending in ";" is shell code run first (limits).
run_case() {
    local shell="" envs=""
    case "$1" in
        *\;*) shell=${1%%;*}\;; envs=${1#*;} ;;
        *) envs=$1 ;;
    esac
    (eval "$shell"; eval "exec env $envs timeout 60 \"\$korvel\" $2 \"\$input\" \"\$tmp/out\"" 2>"$tmp/err")
}

for case in "${cases[@]}"; do
    IFS='|' read -r prefix options want pattern <<<"$case"
    run_case "$prefix" "$options"
    status=$?
    label="$prefix $options"
    [ "$status" -eq "$want" ] || { fail "$label: status $status, stderr '$(tail -2 "$tmp/err")'"; continue; }
    grep -Eq "$pattern" "$tmp/out" || fail "$label: no line like '$pattern' in the output: $(grep -E '^(note|error|using)' "$tmp/out")"
    if [ "$want" -eq 0 ]; then
        [ "$(energy "$tmp/out")" = "$reference" ] || fail "$label: energy $(energy "$tmp/out"), not $reference"
    else
        # The error line reaches standard error too, as its last line.
        [ "$(tail -n 1 "$tmp/err")" = "$(grep -m1 '^error: ' "$tmp/out")" ] \
            || fail "$label: standard error ends '$(tail -n 1 "$tmp/err")'"
        ! grep -q '^done$' "$tmp/out" || fail "$label: refused run printed done"
    fi
done

# The waiting policy in effect, as the OpenMP runtime reports it at start
# (OMP_DISPLAY_ENV=verbose): idle threads spin briefly, then sleep, where the
# environment sets neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT; otherwise the
# user's setting holds. Under memory limits too, and the energy stays.
spin_cases=(
    "|1000"
    "OMP_WAIT_POLICY=passive|0"
    "OMP_WAIT_POLICY=active|30000000000"
    "GOMP_SPINCOUNT=300000|300000"
    "GOMP_SPINCOUNT=infinite|18446744073709551615"
    "OMP_WAIT_POLICY=passive GOMP_SPINCOUNT=50|50"
)
if [ -z "${KORVEL_SANITIZED:-}" ]; then
    spin_cases+=("ulimit -v 819200;|1000" "ulimit -d 409600;|1000")
fi
for case in "${spin_cases[@]}"; do
    IFS='|' read -r prefix want <<<"$case"
    OMP_DISPLAY_ENV=verbose run_case "$prefix" "-P 2"
    status=$?
    label="${prefix:-no setting}"
    [ "$status" -eq 0 ] || { fail "$label: status $status, stderr '$(tail -2 "$tmp/err")'"; continue; }
    spin=$(sed -n "s/^  GOMP_SPINCOUNT = '\(.*\)'$/\1/p" "$tmp/err")
    [ "$spin" = "$want" ] || fail "$label: the OpenMP runtime spins '$spin' rounds, not $want"
    [ "$(energy "$tmp/out")" = "$reference" ] || fail "$label: energy $(energy "$tmp/out"), not $reference"
done

# A limit on the number of threads, not on memory: the message names the
# limit that is reached. The process limit does not hold for root, so root
# runs the program as another user to test it.
nproc_run() {
    if [ "$(id -u)" -ne 0 ]; then
        (ulimit -u 1; exec timeout 60 "$korvel" "$@")
    elif command -v setpriv >/dev/null && command -v prlimit >/dev/null; then
        setpriv --reuid=65534 --regid=65534 --clear-groups prlimit --nproc=1 \
            timeout 60 "$korvel" "$@"
    else
        return 125
    fi
}
nproc_run -P 2 <"$input" >"$tmp/out" 2>"$tmp/err"
status=$?
if [ "$status" -eq 125 ]; then
    echo "skipped: the process limit (ulimit -u) needs setpriv and prlimit to be tested as root"
else
    [ "$status" -eq 1 ] && grep -q '^error: unable to create 2 threads (-P 2): the process limit (ulimit -u 1) allows this user no more threads: raise it, or run fewer threads (-P)$' "$tmp/err" \
        || fail "ulimit -u 1: status $status, stderr '$(tail -1 "$tmp/err")'"
fi
# A control group's task limit, where this process may make one.
group=/sys/fs/cgroup/pids/korvel_test_$$
[ -d /sys/fs/cgroup/pids ] || group=/sys/fs/cgroup/korvel_test_$$
if mkdir "$group" 2>/dev/null && echo 3 >"$group/pids.max" 2>/dev/null; then
    (echo "$BASHPID" >"$group/cgroup.procs" && exec "$korvel" -P 4 "$input" >"$tmp/out" 2>"$tmp/err")
    status=$?
    [ "$status" -eq 1 ] && grep -q "^error: unable to create 4 threads (-P 4): the control group's task limit (3 in $group/pids.max) allows no more threads: raise it, or run fewer threads (-P)$" "$tmp/err" \
        || fail "pids.max 3: status $status, stderr '$(tail -1 "$tmp/err")'"
else
    echo "skipped: no control group with a task limit (pids.max) can be made here"
fi
rmdir "$group" 2>/dev/null

[ "$failures" -eq 0 ]
