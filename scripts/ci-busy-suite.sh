#!/bin/sh
# Runs the normal build's whole suite once more while two busy loops per CPU
# keep the machine busy, as a newcomer's machine often is: a test whose verdict
# leans on how soon a thread is scheduled fails at the landing that brought it.
# Expects the tree that ./test.sh built in build/.
set -e
cd "$(dirname "$0")/.."
loops=$(($(nproc) * 2))
pids=""
stop_loops() {
  # shellcheck disable=SC2086 # one word per process id
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
  pids=""
}
trap stop_loops EXIT
trap 'stop_loops; exit 130' INT TERM HUP
i=0
while [ "$i" -lt "$loops" ]; do
  # Ended by their process ids below; the time limit only ends them when this
  # script is killed without its traps.
  timeout 3600 sh -c 'while :; do :; done' &
  pids="$pids $!"
  i=$((i + 1))
done
echo "The whole suite beside $loops busy loops"
scripts/run-tests.sh build --output-on-failure -j "$(nproc)"
