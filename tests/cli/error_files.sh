#!/bin/bash
# A run that fails, for any reason, once the command line names an output
# and a JSON file: both files end with the error line (no report or record
# of an earlier run is left to be read as this run's), and the standard
# error the run was started with gets the line too, once. Until the input
# has been read and parsed, a named file that holds anything but what a run
# leaves (a molecule, a notebook) is kept as it is.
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

# Failures until the input has been read and parsed, over files of the
# user's and over an earlier run's: a bad input (a stray word that makes a
# file "1" the input, a report or an empty file given as the input, a bad
# atom or parameter line), a bad option, an argument that is not valid UTF-8
# (an option's, the input's, the JSON file's: no file is made by that name),
# a file name too long for the system. O and J stand for the output and
# JSON files, \xff for that byte, LONG for a name of 300 characters. Each
# named file that holds what a run leaves ends with the error line alone;
# every other file, the inputs too, is as it was, and no file is made but
# the named ones.
printf 'run 1 of the scan\n' >1
cp stale.out old.out
: >empty.inp
printf 'error: no atoms specified\n' >stale.error
printf '{\n "cells": [],\n "metadata": {},\n "nbformat": 4\n}\n' >analysis.ipynb
printf '{"user": "config"}\n' >config.json
long=$(printf 'a%.0s' $(seq 300))
snapshot() { find . -type f ! -name stdout ! -name stderr -print0 | sort -z | xargs -0 md5sum; }
while IFS='|' read -r message args; do
    message=${message//LONG/$long}
    printf -v words '%b' "${args//LONG/$long}"
    read -ra argv <<<"$words"
    # What O and J hold before the run, and whether it is a run's.
    while IFS='|' read -r over out json replaced; do
        cp "$out" O
        cp "$json" J
        before=$(snapshot)
        "$korvel" "${argv[@]}" -P 2 </dev/null >stdout 2>stderr
        status=$?
        name="'$args' over $over"
        [ "$status" -eq 1 ] || fail "$name: status $status"
        [ "$(cat stderr)" = "$message" ] || fail "$name: standard error '$(head -c 300 stderr)'"
        for f in O J; do
            was=$out
            [ $f = J ] && was=$json
            if [ "$replaced" = yes ] && [[ " $args " = *" $f "* ]]; then
                [ "$(cat $f)" = "$message" ] || fail "$name: $f holds '$(head -c 300 $f)'"
            else
                cmp -s "$f" "$was" || fail "$name: $f changed to '$(head -c 300 $f)'"
            fi
        done
        # The rest of the folder, inputs included, is as it was; nothing new.
        cp "$out" O
        cp "$json" J
        [ "$(snapshot)" = "$before" ] || fail "$name: files other than O and J changed or were made"
    done <<END
a molecule and a notebook|water.inp|analysis.ipynb|no
a JSON configuration and a molecule|config.json|water.inp|no
an earlier report and SCF records|stale.out|stale.json|yes
an earlier error line and nop records|stale.error|$src/tests/cli/golden/nop.json|yes
an earlier report and bond records|stale.out|$src/tests/cli/golden/bond.json|yes
END
done <<'END'
error: invalid atom format: "run 1 of the scan"|-u 1 O J
error: invalid atom format: "korvel v3.0 x86_64 single-node"|old.out O
error: invalid atom format: "korvel v3.0 x86_64 single-node"|old.out O J
error: EOF: expect parameter line or atoms|empty.inp O
error: invalid element "Xx"|bad_element.inp O J
error: invalid dftexchange "pbe0": korvel names PBE0 "pbeh"; -X lists every name|bad_line.inp O J
error: invalid dftexchange "pbe0": korvel names PBE0 "pbeh"; -X lists every name|-m pbe0 water.inp O J
error: argument 2 is not valid UTF-8|-b \xff water.inp O J
error: argument 1 is not valid UTF-8|\xff.inp O J
error: argument 3 is not valid UTF-8|water.inp O \xff.json
error: unable to read file: LONG.inp: File name too long|LONG.inp O J
END
rm -f 1 O J

# Once the input has been read and parsed the run has started: the output
# file takes the report also where it held a molecule, ending with the error
# line of a failure in the set-up, and the JSON file its records.
cp water.inp O
cp analysis.ipynb J
"$korvel" -P 2 odd.inp O J >stdout 2>stderr
[ "$?" -eq 1 ] && [ "$(head -n 1 O)" = "korvel v3.0 x86_64 single-node" ] \
    && [ "$(tail -n 1 O)" = "error: inconsistent charge/spin" ] && [ "$(cat J)" = "error: inconsistent charge/spin" ] \
    || fail "set-up failure over a molecule and a notebook: O ends '$(tail -n 1 O)', J '$(head -c 300 J)'"
cp water.inp O
cp analysis.ipynb J
"$korvel" -P 2 water.inp O J >stdout 2>stderr
[ "$?" -eq 0 ] && grep -q '^done$' O && [ "$(read_result J | cut -c 1-3)" = "-76" ] \
    || fail "run over a molecule and a notebook: O ends '$(tail -n 1 O)', J '$(read_result J 2>&1 | head -c 300)'"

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
