# Start of every script in tests/cli that takes <korvel> <source_dir>:
# sourced as `. "$2/tests/cli/lib/common.sh" "$@"`. Sets $korvel (absolute),
# $src, a scratch folder $tmp removed at exit, the failure count and fail().
korvel=$(realpath "$1")
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# fail <message>: reports one failed check; the script ends with the count.
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
