#!/bin/bash
# A run that fails, for any reason, once the command line names an output
# and a JSON file: both files end with the error line (no report or record
# of an earlier run is left to be read as this run's), and the standard
# error the run was started with gets the line too, once.
# Usage: error_files.sh <korvel> <source_dir>
set -u
. "$2/tests/cli/lib/common.sh" "$@"

cd "$tmp" || exit 1
cp "$src/examples/water_b3lyp_grad.inp" water.inp
# The earlier run whose results the failed runs must not leave behind.
"$korvel" -P 2 water.inp s.out s.json 2>/dev/null
[ "$?" -eq 0 ] && grep -q '^done$' s.out && grep -q '"etot":-76' s.json || fail "first run"
cp s.out stale.out
cp s.json stale.json

printf 'Xx 0 0 0\n' >bad_element.inp
printf -- '-m pbe0\nH 0 0 0\nH 0 0 0.74\n' >bad_line.inp
printf 'H 0 0 0\n' >odd.inp
# The reader of README.md, "Reading the final energy and gradient".
read_result() {
    python3 - "$1" <<'EOF'
import json, sys
lines = open(sys.argv[1]).read().splitlines()
if not lines or lines[-1].startswith("error: "):
    raise SystemExit(lines[-1] if lines else "no record")  # the run failed
r = json.loads(lines[-1])
if not r["converged"]:
    raise SystemExit("the calculation did not converge")
print(r["etot"], r["grad"])
EOF
}

# Each case: the error line, then the arguments, with the output and JSON
# files in place of "@" or else after them (the command line's errors, a
# missing input, errors of the input and of its parameter line, and one
# found when the calculation is set up).
while IFS='|' read -r message args; do
    # Once into fresh names, once over the earlier run's files.
    for files in new stale; do
        rm -f s.out s.json
        [ "$files" = stale ] && cp stale.out s.out && cp stale.json s.json
        words=$args
        [ "${words#*@}" = "$words" ] && words="$words @"
        # shellcheck disable=SC2086
        "$korvel" -P 2 ${words/@/s.out s.json} >stdout 2>stderr
        status=$?
        name="'$args' ($files files)"
        [ "$status" -eq 1 ] || fail "$name: status $status"
        [ "$(tail -n 1 s.out 2>&1)" = "$message" ] || fail "$name: output ends '$(tail -n 1 s.out 2>&1)'"
        # No JSON record is made before these errors.
        [ "$(cat s.json 2>&1)" = "$message" ] || fail "$name: JSON file '$(cat s.json 2>&1)'"
        [ "$(cat stderr)" = "$message" ] || fail "$name: standard error '$(cat stderr)'"
        [ "$(read_result s.json 2>&1)" = "$message" ] || fail "$name: the README's reader: '$(read_result s.json 2>&1)'"
    done
done <<'END'
error: invalid dftexchange "pbe0": korvel names PBE0 "pbeh"; -X lists every name|-m pbe0 water.inp
error: invalid basis "nosuch"|water.inp -b nosuch
error: invalid job "freq" (valid: sp grad ngr opt optl nve vel hs nhs align bond nop)|-j freq water.inp
error: invalid integer: abc|-M abc water.inp
error: invalid option -- 'Q'|-Q water.inp
error: option requires an argument -- 'M'|water.inp @ -M
error: unexpected argument: extra|water.inp @ extra
error: unable to read file: missing.inp: No such file or directory|missing.inp
error: invalid element "Xx"|bad_element.inp
error: invalid dftexchange "pbe0": korvel names PBE0 "pbeh"; -X lists every name|bad_line.inp
error: inconsistent charge/spin|odd.inp
END

# A stray word moves the input into the output's place, and the missing
# "input" is reported: a named file that holds anything but what a run
# leaves is kept, the file in the JSON's place (an earlier report) takes
# the line.
cp stale.out s.out
cp water.inp water.copy
"$korvel" -u 1 water.inp s.out >stdout 2>stderr
[ "$?" -eq 1 ] && cmp -s water.inp water.copy && [ "$(cat s.out)" = "$(cat stderr)" ] \
    && [ "$(cat stderr)" = "error: unable to read file: 1: No such file or directory" ] \
    || fail "input in the output's place: stderr '$(cat stderr)', s.out '$(head -n 1 s.out)'"

# A missing input named as the output file too is not made.
"$korvel" missing.inp missing.inp s.json >stdout 2>stderr
[ "$?" -eq 1 ] && [ ! -e missing.inp ] && [ "$(cat s.json)" = "$(cat stderr)" ] \
    || fail "missing input as output file: $(cat stderr)"

# With an output file only, it ends with the error line; standard error,
# still the caller's, has it once.
cp stale.out s.out
"$korvel" -m pbe0 water.inp s.out >stdout 2>stderr
[ "$?" -eq 1 ] && [ "$(cat s.out)" = 'error: invalid dftexchange "pbe0": korvel names PBE0 "pbeh"; -X lists every name' ] \
    && [ "$(cat stderr)" = 'error: invalid dftexchange "pbe0": korvel names PBE0 "pbeh"; -X lists every name' ] \
    || fail "output file only: '$(cat s.out)', stderr '$(cat stderr)'"

# -h, -V and -X are no failed run: they print on standard output and leave
# the named files as they are.
for option in -h -V -X; do
    cp stale.out s.out
    cp stale.json s.json
    "$korvel" $option water.inp s.out s.json >stdout 2>stderr
    [ "$?" -eq 1 ] && [ -s stdout ] && [ ! -s stderr ] && cmp -s s.out stale.out && cmp -s s.json stale.json \
        || fail "$option with files: the files changed or something went to standard error"
done

[ "$failures" -eq 0 ]
