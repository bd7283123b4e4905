#!/usr/bin/env bash
# Lists the tests of the last ctest run in the build folder $1 that skipped,
# or skipped some of their rows, each with the reason that it printed.
set -euo pipefail
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  / Testing: / { test = $3; next }
  reason { print "  " test ": " $0; reason = 0; found = 1; next }
  /: Skipped$/ { reason = 1; next }
  /^skipped "/ { print "  " test ": " $0; found = 1 }
  END { if (!found) print "  none" }
' "$log" | { echo "Skipped in $1:"; cat; }
