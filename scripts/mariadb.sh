# shellcheck shell=bash
# Sourced by testdb.sh and cluster.sh: one loopback mariadbd whose files (data, sock, pid,
# error.log) live in one folder.

mariadb_launch() {  # dir port extra-options...
  local d=$1 port=$2; shift 2
  mariadbd --no-defaults --user=root --datadir="$d/data" --socket="$d/sock" \
    --pid-file="$d/pid" --port="$port" --bind-address=127.0.0.1 \
    --max-connections=1000 --innodb-flush-log-at-trx-commit=2 \
    --character-set-server=utf8mb4 --log-error="$d/error.log" "$@" >/dev/null 2>&1 &
  for _ in $(seq 1 300); do
    mariadb-admin --no-defaults --socket="$d/sock" -uroot ping >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "mariadbd did not start; see $d/error.log" >&2
  tail -20 "$d/error.log" >&2 || true
  return 1
}

# TERM, up to 30 s for a clean shutdown, then KILL: a server left running keeps its port
# and memory after its folder is gone.
mariadb_stop() {  # dir
  local pidfile=$1/pid
  [ -f "$pidfile" ] || return 0
  local pid; pid=$(cat "$pidfile")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "mariadbd $pid did not stop within 30 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$pidfile"
}
