#!/bin/sh
# Builds everything and runs the whole test suite.
set -e
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh build
cd build
status=0
ctest --output-on-failure -j "$(nproc)" "$@" || status=$?
[ "$status" -eq 0 ] || ../scripts/failed-tests-report.sh .
exit "$status"
