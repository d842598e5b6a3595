#!/bin/sh
# Builds the server, the simulator and the client libraries and runs qvServer
# with one simulated LQ3 instrument. Extra arguments go to qvServer: -p N
# serves on port N instead of 8005 (try ./run.sh -h).
set -e
cd "$(dirname "$0")"

# The inode of the Unix socket that /proc/net/unix lists as $1 (a path, or a
# name in the abstract namespace with an "@" before it); empty when none is.
socket_inode() {
  NAME="$1" awk '
      BEGIN { name = " " ENVIRON["NAME"] }
      length($0) >= length(name) && substr($0, length($0) - length(name) + 1) == name { print $7; exit }
      ' /proc/net/unix
}

# The process that holds the socket of inode $1; empty when it cannot be seen
# (another user's process).
socket_holder() {
  ls -l /proc/[0-9]*/fd 2>/dev/null | SOCKET="socket:[$1]" awk '
      /^\/proc\/[0-9]+\/fd:$/ { split($0, part, "/"); pid = part[3] }
      $NF == ENVIRON["SOCKET"] { print pid; exit }'
}

# One qvServer runs on a machine at a time (per instance name, QV_INSTANCE_NAME).
# Its mark is a socket of that name in the abstract namespace, which
# /proc/net/unix lists with an "@" before it. While one runs, nothing is
# started here: not a second server, and no simulator beside the first one's.
# What to end is named: the server, and a simulator of serial 1234 in the
# instrument folder (a run.sh that was killed leaves both running).
instance="${QV_INSTANCE_NAME:-Global\\qvServerExclusive}"
instruments="${QV_INSTRUMENT_DIR:-${TMPDIR:-/tmp}/lq3-instruments}"
mark=$(socket_inode "@$(printf '%s' "$instance" | cut -c1-107)")
if [ -n "$mark" ]; then
  pid=$(socket_holder "$mark")
  if [ -n "$pid" ]; then
    echo "run.sh: a qvServer already runs on this machine (instance name '$instance', process id $pid);" \
         "end it first: kill $pid (or Ctrl-C in its terminal). Nothing was started." >&2
  else
    echo "run.sh: a qvServer already runs on this machine (instance name '$instance', a process of" \
         "another user); end it first. Nothing was started." >&2
  fi
  # A simulator's socket is listed under the hidden name it was bound to
  # before it was moved into place.
  simulator=$(socket_inode "$instruments/.lq3-1234.sock.new")
  [ -n "$simulator" ] && simulator=$(socket_holder "$simulator")
  if [ -n "$simulator" ]; then
    echo "run.sh: a simulator serves $instruments/lq3-1234.sock (process id $simulator):" \
         "kill $simulator ends it." >&2
  fi
  exit 1
fi

scripts/install-deps.sh
scripts/build.sh build --target qvServer lq3sim qvAPIDLL panelbridge
export QV_INSTRUMENT_DIR="$instruments"
mkdir -p "$QV_INSTRUMENT_DIR"

# Whether process $1 listens: one of its descriptors is a TCP socket that
# /proc/net/tcp lists in state 0A (LISTEN).
listens() {
  sockets=$(ls -l "/proc/$1/fd" 2>/dev/null | sed -n 's/.* -> socket:\[\([0-9]*\)\]$/\1/p' | tr '\n' ' ')
  [ -n "$sockets" ] && SOCKETS=" $sockets" awk '
      $4 == "0A" && index(ENVIRON["SOCKETS"], " " $10 " ") { found = 1 }
      END { exit !found }' /proc/net/tcp
}

# Whether process $1, a child of this shell, has ended (it waits to be reaped).
ended() {
  ! grep -q '^State:[[:space:]]*[^Z[:space:]]' "/proc/$1/status" 2>/dev/null
}

# Ends the server and the simulator and waits for them.
server=""
simulator=""
stop() {
  for process in $simulator $server; do kill "$process" 2>/dev/null || true; done
  wait
}
trap 'stop; exit 130' INT
trap 'stop; exit 131' QUIT
trap 'stop; exit 143' TERM
trap 'stop; exit 129' HUP

# The server runs in the background, so that this shell acts on Ctrl-C,
# Ctrl-\, SIGTERM and SIGHUP while it runs (it defers a trap while a command
# runs in the foreground). Started so, it ignores SIGINT and SIGQUIT (the
# traps end it with SIGTERM) and would read no input: it reads this shell's.
exec 3<&0
build/src/server/qvServer "$@" <&3 3<&- &
server=$!
exec 3<&-

# The simulator starts once the server listens: a server that ends at once
# (its help, a bad command line, a port in use) runs without one.
while ! listens "$server" && ! ended "$server"; do sleep 0.1; done
if ! ended "$server" && [ -x build/sim/lq3sim ]; then
  build/sim/lq3sim --serial 1234 &
  simulator=$!
fi

status=0
wait "$server" || status=$?
server=""
stop
exit "$status"
