#!/bin/bash
# The program copied alone to another folder runs without its build folder:
# it loads nothing from there. The copy runs a water energy with the build
# folder hidden (a private mount namespace lays an empty folder over it),
# and must give the energy of the program in place. Without the means to
# hide the folder (no root and no user namespaces), the libraries the loader
# picks for the copy are checked instead.
# Usage: standalone_copy.sh <korvel> <source_dir>
set -u
. "$2/tests/cli/lib/common.sh" "$@"

build=$(dirname "$korvel")
mkdir "$tmp/bin"
cp "$korvel" "$tmp/bin/korvel"
cp "$src/examples/water.inp" "$tmp/water.inp"
energy() { grep -m1 '^step 0 ' "$1" | awk '{print $4}'; }
timeout 120 "$korvel" -P 2 "$tmp/water.inp" >"$tmp/in_place" 2>/dev/null || fail "program in place"

# The copy with the build folder hidden, in a private mount namespace
# (as root, or as a user mapped to root where user namespaces are allowed).
flags=""
if unshare --mount true 2>/dev/null; then
    flags="--mount"
elif unshare --map-root-user --mount true 2>/dev/null; then
    flags="--map-root-user --mount"
fi
if [ -n "$flags" ]; then
    # shellcheck disable=SC2086
    unshare $flags sh -c 'mount -t tmpfs none "$1" && [ -z "$(ls -A "$1")" ] || exit 99
        exec timeout 120 "$2" -P 2 "$3"' sh "$build" "$tmp/bin/korvel" "$tmp/water.inp" \
        >"$tmp/copy" 2>"$tmp/err"
    status=$?
    [ "$status" -ne 99 ] || fail "build folder not hidden"
else
    echo "build folder cannot be hidden here: checking the loader's choice of libraries"
    ldd "$tmp/bin/korvel" >"$tmp/ldd" 2>&1 || fail "ldd: $(cat "$tmp/ldd")"
    ! grep -q "not found\|$build" "$tmp/ldd" || fail "libraries from the build folder or missing: $(cat "$tmp/ldd")"
    timeout 120 "$tmp/bin/korvel" -P 2 "$tmp/water.inp" >"$tmp/copy" 2>"$tmp/err"
    status=$?
fi
[ "$status" -eq 0 ] || fail "copy: status $status, $(tail -2 "$tmp/err")"
[ "$(energy "$tmp/copy")" = "$(energy "$tmp/in_place")" ] \
    || fail "copy: energy '$(energy "$tmp/copy")', in place '$(energy "$tmp/in_place")'"

[ "$failures" -eq 0 ]
