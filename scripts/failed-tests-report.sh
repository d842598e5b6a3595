#!/bin/sh
# Prints what each failed test of the last ctest run in BUILD_DIR said when it
# failed: its assertion messages and sanitizer reports, a bounded number of
# lines each. Called after a failed run, so that the end of the output (often
# all that a CI page shows) says why, not only which.
# usage: failed-tests-report.sh BUILD_DIR
dir="$1/Testing/Temporary"
[ -f "$dir/LastTestsFailed.log" ] && [ -f "$dir/LastTest.log" ] || exit 0
echo "What the failed tests said:"
cut -d: -f2- "$dir/LastTestsFailed.log" | while IFS= read -r name; do
  echo "== $name"
  awk -v name="$name" '
    index($0, " Testing: " name) && substr($0, index($0, " Testing: ") + 10) == name { inside = 1; next }
    inside && / Testing: / { inside = 0 }
    inside && (/Failure|Expected|Actual|Which is|Value of|ERROR|Sanitizer|SUMMARY|terminate|Timeout|timed out/ || shown < after) {
      if (/Failure|ERROR|Sanitizer|terminate/) after = shown + 8
      if (++shown <= 60) print "   " $0
    }' "$dir/LastTest.log"
done
