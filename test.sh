#!/bin/sh
# Builds everything and runs the whole test suite.
set -e
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh build
scripts/run-tests.sh build --output-on-failure -j "$(nproc)" "$@"
