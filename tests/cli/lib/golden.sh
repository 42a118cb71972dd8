# Helpers for golden-file tests of the korvel program; sourced by the scripts
# in tests/cli after lib/common.sh, with $golden and $update set.

# Timing lines differ between runs; the rest of a report must match exactly.
filter() { sed -e 's/^wall clock time: .*/wall clock time: T/' -e 's/^usage estimate: .*/usage estimate: T/'; }

# check <golden name> <file>: compares the file with its golden copy, or
# replaces the golden copy when the script runs with --update.
check() {
    local name=$1 file=$2
    if [ "$update" = "--update" ]; then
        cp "$file" "$golden/$name"
    elif ! diff -u "$golden/$name" "$file"; then
        fail "$name differs from its golden file"
    fi
}
