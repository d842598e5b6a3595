#!/bin/sh
# Configures and builds one tree:
#   scripts/build.sh <build-dir> [extra cmake args] [--target <target>...]
# builds the named targets only (default: everything). Every caller configures
# the same way, so that a tree one script built serves the next.
# Line tables (-g1) keep stack traces readable at a fraction of the build time
# of full debug information.
set -e
dir="$1"; shift
# Splits the arguments: the cmake arguments stay in "$@", the targets go to $targets.
targets=""
count=$#
taking=""
while [ "$count" -gt 0 ]; do
  argument="$1"; shift; count=$((count - 1))
  if [ -n "$taking" ]; then
    targets="$targets $argument"
  elif [ "$argument" = "--target" ]; then
    taking=yes
  else
    set -- "$@" "$argument"
  fi
done
cmake -S "$(dirname "$0")/.." -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  "$@" >/dev/null
if [ -n "$targets" ]; then
  # shellcheck disable=SC2086 # one word per target
  cmake --build "$dir" -j "$(nproc)" --target $targets
else
  cmake --build "$dir" -j "$(nproc)"
fi
