#!/bin/sh
# Prints what each failed test of the last ctest run in BUILD_DIR said when it
# failed: its assertion messages and sanitizer reports (or, when it printed
# none, the end of its output), a bounded number of lines each. Called after a
# failed run, so that the end of the output (often all that a CI page shows)
# says why, not only which.
# usage: failed-tests-report.sh BUILD_DIR
dir="$1/Testing/Temporary"
[ -f "$dir/LastTestsFailed.log" ] && [ -f "$dir/LastTest.log" ] || exit 0
echo "What the failed tests said:"
cut -d: -f2- "$dir/LastTestsFailed.log" | while IFS= read -r name; do
  echo "== $name"
  awk -v name="$name" '
    function report(   i, from) {
      if (shown == 0) {
        from = count > 20 ? count - 19 : 1
        for (i = from; i <= count; ++i) print "   " lines[i]
      }
    }
    index($0, " Testing: ") && substr($0, index($0, " Testing: ") + 10) == name { inside = 1; next }
    inside && / Testing: / { report(); inside = 0; done = 1 }
    inside && /^<end of output>$/ { report(); inside = 0; done = 1 }
    inside {
      lines[++count] = $0
      if (/Failure|Expected|Actual|Which is|Value of|ERROR|Sanitizer|SUMMARY|terminate|Timeout|timed out/ || keyed < after) {
        if (/Failure|ERROR|Sanitizer|terminate/) after = keyed + 8
        if (++keyed <= 60) { print "   " $0; shown = 1 }
      }
    }
    END { if (inside && !done) report() }' "$dir/LastTest.log"
done
