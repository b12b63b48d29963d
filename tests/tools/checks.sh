# Sourced by the shell tests: a scratch directory ($dir) removed at exit, and check WHAT EXPECTED ACTUAL, which
# prints a mismatch and counts it in $failures.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
check() {
  if [ "$2" != "$3" ]; then
    printf 'FAILED: %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}
