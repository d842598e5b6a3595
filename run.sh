#!/bin/sh
# Builds the server, the simulator and the client libraries and runs qvServer
# with one simulated LQ3 instrument. Extra arguments go to qvServer: -p N
# serves on port N instead of 8005 (try ./run.sh -h).
set -e
cd "$(dirname "$0")"

# One qvServer runs on a machine at a time (per instance name, QV_INSTANCE_NAME).
# Its mark is a socket of that name in the abstract namespace, which
# /proc/net/unix lists with an "@" before it. While one runs, nothing is
# started here: not a second server, and no simulator beside the first one's.
instance="${QV_INSTANCE_NAME:-Global\\qvServerExclusive}"
if INSTANCE="$instance" awk '
    BEGIN { name = " @" substr(ENVIRON["INSTANCE"], 1, 107) }
    length($0) >= length(name) && substr($0, length($0) - length(name) + 1) == name { found = 1 }
    END { exit !found }' /proc/net/unix; then
  echo "run.sh: a qvServer already runs on this machine (instance name '$instance');" \
       "end it first (Ctrl-C in its terminal). Nothing was started." >&2
  exit 1
fi

scripts/install-deps.sh
scripts/build.sh build --target qvServer lq3sim qvAPIDLL panelbridge
export QV_INSTRUMENT_DIR="${QV_INSTRUMENT_DIR:-${TMPDIR:-/tmp}/lq3-instruments}"
mkdir -p "$QV_INSTRUMENT_DIR"
SIM=""
if [ -x build/sim/lq3sim ]; then
  build/sim/lq3sim --serial 1234 &
  SIM=$!
  trap 'kill $SIM 2>/dev/null || true' EXIT INT TERM
fi
build/src/server/qvServer "$@"
