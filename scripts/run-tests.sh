#!/bin/sh
# Runs ctest in BUILD_DIR with the arguments that follow; when tests fail, the
# output ends with what each failed test said: its assertion messages and
# sanitizer reports (or, when it printed none, the end of its output), a
# bounded number of lines each, so that the end of the output (often all that
# a CI page shows) says why, not only which. Exits with ctest's status.
# usage: run-tests.sh BUILD_DIR [CTEST_ARGUMENTS...]
set -e
cd "$1"
shift
status=0
ctest "$@" || status=$?
[ "$status" -ne 0 ] || exit 0
dir=Testing/Temporary
[ -f "$dir/LastTestsFailed.log" ] && [ -f "$dir/LastTest.log" ] || exit "$status"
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
exit "$status"
