#!/usr/bin/env bash
# A whole tavrin cluster on loopback, for trying the service at scale and for the soak test.
#   scripts/cluster.sh start DIR           wipe DIR, start everything, write the configurations
#   scripts/cluster.sh stop DIR            stop everything started in DIR
#   scripts/cluster.sh stop-replica DIR    stop the replica MariaDB (replication resumes on start)
#   scripts/cluster.sh start-replica DIR   start it again on its data
#   scripts/cluster.sh env DIR             print the cluster's settings (DIR/cluster.env)
# What start runs: a primary MariaDB and a read-only replica of it (GTID replication; the
# schema applied on the primary and replicated), one nsqlookupd and two nsqd nodes that
# register with it, and the HTTP fake of the outside services. It writes consume-I.yaml for
# CLUSTER_CONSUMERS consumeOrder processes (master DSN on the primary, slave DSN on the
# replica; status messages to the nsqd nodes in turn) and serve-I.yaml for CLUSTER_SERVES
# serve replicas, and prints the addresses and how to run them.
# Settings (environment):
#   CLUSTER_PORT_BASE   first of the ports used (default 34100): +0 primary, +1 replica,
#                       +10/+11 nsqlookupd HTTP/TCP, +20..+23 nsqd TCP/HTTP, +30 HTTP fake,
#                       +40.. serve replicas
#   CLUSTER_CONSUMERS (3), CLUSTER_SERVES (2), CLUSTER_CONSUMER_COUNT (2 consumers a process)
#   NSQ_BIN             a folder holding real nsqd and nsqlookupd, used instead of the test broker
#   NSQ_MSG_TIMEOUT_MS (60000), NSQ_MAX_REQ_TIMEOUT_MS (3600000): the nsqd nodes' message
#                       timeout and the cap on requeue delays
#   TAVRIN_BUILD_DIR    where the binaries are (default build; built there when missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:?start|stop|stop-replica|start-replica|env}
dir=${2:?cluster dir}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

user=tavrin
repl_user=replicator
# The servers' all-powerful account: the user running the cluster, on the Unix socket only
# (the sockets lie in DIR, closed to others); over TCP every account needs its password.
admin=$(id -un)
database=tavrin
# Fresh passwords for every cluster (written into its configurations and cluster.env).
new_password() { head -c 18 /dev/urandom | base64 | tr -d '/+='; }

# shellcheck source=scripts/mariadb.sh
. "$root/scripts/mariadb.sh"
database_launch() {  # name port extra-options...
  local name=$1 port=$2; shift 2
  mariadb_launch "$dir/$name" "$port" --innodb-buffer-pool-size=128M "$@"
}
database_stop() { mariadb_stop "$dir/$1"; }  # name

primary_options() { echo --server-id=1 --log-bin=binlog --binlog-format=ROW; }
replica_options() { echo --server-id=2 --read-only --log-slave-updates --log-bin=binlog --binlog-format=ROW; }

sql() {  # name [mariadb options...], statements on stdin
  local name=$1; shift
  mariadb --no-defaults --socket="$dir/$name/sock" -u"$admin" "$@"
}

# A process of the cluster: started in its own session, pid in DIR/pids, output in DIR/logs.
spawn() {  # name command...
  local name=$1; shift
  setsid "$@" >"$dir/logs/$name.out" 2>"$dir/logs/$name.err" </dev/null &
  echo $! >"$dir/pids/$name.pid"
}

await_port() {  # port name
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$2 is not listening on port $1; see $dir/logs/$2.err" >&2
  return 1
}

ensure_binaries() {
  build=${TAVRIN_BUILD_DIR:-$root/build}
  tavrin=$build/tavrin
  broker=$build/tests/support/nsq_broker/nsq_test_broker
  fake=$build/tests/support/http_fake/http_fake_server
  if [ -x "$tavrin" ] && [ -x "$fake" ] && { [ -n "${NSQ_BIN:-}" ] || [ -x "$broker" ]; }; then
    return 0
  fi
  "$root/scripts/install.sh"
  # The broker and the HTTP fake are test support: a build directory configured
  # without tests (scripts/run.sh) must not keep them out.
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=ON \
    -DTAVRIN_BENCH=OFF -DTAVRIN_SANITIZE= >/dev/null
  cmake --build "$build" -j"$(nproc)" --target tavrin nsq_test_broker http_fake_server
}

start_databases() {
  for name in primary replica; do
    mkdir -p "$dir/$name"
    mariadb-install-db --no-defaults --user=root --datadir="$dir/$name/data" \
      --auth-root-authentication-method=socket --auth-root-socket-user="$admin" \
      --skip-test-db >"$dir/$name/install.log" 2>&1
  done
  # shellcheck disable=SC2046
  database_launch primary "$primary_port" $(primary_options)
  # shellcheck disable=SC2046
  database_launch replica "$replica_port" $(replica_options)
  sql primary <<SQL
CREATE USER '$repl_user'@'127.0.0.1' IDENTIFIED BY '$repl_password';
GRANT REPLICATION SLAVE ON *.* TO '$repl_user'@'127.0.0.1';
CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON $database.* TO '$user'@'127.0.0.1';
CREATE DATABASE $database CHARACTER SET utf8mb4;
SQL
  sql primary "$database" <"$root/schema/tavrin.sql"
  # The replica starts from the primary's first GTID: users, database and schema arrive
  # through replication like every later change.
  sql replica <<SQL
CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=$primary_port,
  MASTER_USER='$repl_user', MASTER_PASSWORD='$repl_password',
  MASTER_USE_GTID=slave_pos, MASTER_CONNECT_RETRY=1;
START SLAVE;
SQL
  local position
  position=$(sql primary -N <<<'SELECT @@gtid_binlog_pos')
  local waited
  waited=$(sql replica -N <<<"SELECT MASTER_GTID_WAIT('$position', 60)")
  if [ "$waited" != 0 ]; then
    echo "the replica did not catch up with the primary; see $dir/replica/error.log" >&2
    return 1
  fi
}

start_nsq() {
  local timeout=${NSQ_MSG_TIMEOUT_MS:-60000} max_req=${NSQ_MAX_REQ_TIMEOUT_MS:-3600000}
  if [ -n "${NSQ_BIN:-}" ]; then
    spawn nsqlookupd "$NSQ_BIN/nsqlookupd" --http-address="127.0.0.1:$lookupd_http" \
      --tcp-address="127.0.0.1:$lookupd_tcp" --broadcast-address=127.0.0.1
    await_port "$lookupd_tcp" nsqlookupd
    for i in 1 2; do
      local tcp_var=nsqd${i}_tcp http_var=nsqd${i}_http
      mkdir -p "$dir/nsqd$i"
      spawn "nsqd$i" "$NSQ_BIN/nsqd" --tcp-address="127.0.0.1:${!tcp_var}" \
        --http-address="127.0.0.1:${!http_var}" --broadcast-address=127.0.0.1 \
        --lookupd-tcp-address="127.0.0.1:$lookupd_tcp" --data-path="$dir/nsqd$i" \
        --msg-timeout="${timeout}ms" --max-req-timeout="${max_req}ms"
    done
  else
    spawn nsqlookupd "$broker" --role nsqlookupd --lookupd-port "$lookupd_http" \
      --lookupd-tcp-port "$lookupd_tcp"
    await_port "$lookupd_tcp" nsqlookupd
    for i in 1 2; do
      local tcp_var=nsqd${i}_tcp http_var=nsqd${i}_http
      spawn "nsqd$i" "$broker" --role nsqd --tcp-port "${!tcp_var}" --http-port "${!http_var}" \
        --lookupd-tcp-address "127.0.0.1:$lookupd_tcp" --msg-timeout "$timeout" \
        --max-req-timeout "$max_req"
    done
  fi
  await_port "$nsqd1_http" nsqd1
  await_port "$nsqd2_http" nsqd2
  # Consumers find only the nodes that hold the topic: create it, and its channel, at once.
  for http in "$nsqd1_http" "$nsqd2_http"; do
    curl -sf -X POST "http://127.0.0.1:$http/topic/create?topic=order_paid" >/dev/null
    curl -sf -X POST "http://127.0.0.1:$http/channel/create?topic=order_paid&channel=tavrin" >/dev/null
  done
}

start_fake() {
  spawn http-fake "$fake" --port "$fake_port"
  await_port "$fake_port" http-fake
  reply() {  # path body
    curl -sf -X PUT --data-binary "$2" "http://127.0.0.1:$fake_port/_fake/reply?path=$1&status=200"
  }
  reply /edu/outline '{"code":0,"message":"ok","data":{"K1":["101","102"],"K2":["201"],"K3":["301"]}}'
  reply /edu/automatic '{"code":0,"message":"ok","data":null}'
  reply /pellum/find '{"retcode":0,"message":"ok","data":{"101":5001,"102":5002,"201":5003,"301":5004}}'
  reply /pellum/add '{"retcode":0,"message":"ok","data":[]}'
  reply /sso/users '{"code":0,"message":"ok","data":{}}'
}

dsn() { echo "$user:$password@tcp(127.0.0.1:$1)/$database?charset=utf8mb4&timeout=5s"; }

common_yaml() {  # status nsqd address
  local fake_url=http://127.0.0.1:$fake_port
  cat <<YAML
mysqlDb:
  master:
    dsn: "$(dsn "$primary_port")"
  slave:
    dsn: "$(dsn "$replica_port")"
  connectionMaxLifeSeconds: 3600
  showSql: false
nsq:
  order:
    topic: "order_paid"
    channel: "tavrin"
    consumer:
      count: ${CLUSTER_CONSUMER_COUNT:-2}
    deadLetterTopic: "order_dead"
  lookupd:
    address: "127.0.0.1:$lookupd_http"
  nsqd:
    address-main: "$1"
    poolInterval: 10
  changeOrder:
    topic: "order_status"
api:
  education:
    outline: "$fake_url/edu/outline"
    automatic: "$fake_url/edu/automatic"
  pellum:
    findEduPack: "$fake_url/pellum/find?sign="
    addStudent: "$fake_url/pellum/add?sign="
  sso:
    getUserById: "$fake_url/sso/users"
pellum:
  appID: "cluster-secret"
  appKey: "cluster-app"
YAML
}

write_configs() {
  local consumers=${CLUSTER_CONSUMERS:-3} serves=${CLUSTER_SERVES:-2}
  for i in $(seq 1 "$consumers"); do
    local nsqd=$nsqd1_tcp
    ((i % 2)) || nsqd=$nsqd2_tcp
    common_yaml "127.0.0.1:$nsqd" >"$dir/consume-$i.yaml"
  done
  for i in $(seq 1 "$serves"); do
    {
      printf 'services:\n  tavrinService:\n    address: "127.0.0.1:%s"\n' "$((base + 39 + i))"
      common_yaml "127.0.0.1:$nsqd1_tcp"
    } >"$dir/serve-$i.yaml"
  done
}

numbered() {  # prefix suffix count: "prefix1suffix prefix2suffix ..."
  for i in $(seq 1 "$3"); do echo "$1$i$2"; done | paste -sd ' '
}

write_env() {
  cat >"$dir/cluster.env" <<ENV
CLUSTER_DIR=$dir
CLUSTER_TAVRIN=$tavrin
CLUSTER_PRIMARY=127.0.0.1:$primary_port
CLUSTER_PRIMARY_SOCKET=$dir/primary/sock
CLUSTER_REPLICA=127.0.0.1:$replica_port
CLUSTER_REPLICA_SOCKET=$dir/replica/sock
CLUSTER_ADMIN_USER=$admin
CLUSTER_DB_USER=$user
CLUSTER_DB_PASSWORD=$password
CLUSTER_DATABASE=$database
CLUSTER_LOOKUPD_HTTP=127.0.0.1:$lookupd_http
CLUSTER_LOOKUPD_TCP=127.0.0.1:$lookupd_tcp
CLUSTER_NSQD1_TCP=127.0.0.1:$nsqd1_tcp
CLUSTER_NSQD1_HTTP=127.0.0.1:$nsqd1_http
CLUSTER_NSQD2_TCP=127.0.0.1:$nsqd2_tcp
CLUSTER_NSQD2_HTTP=127.0.0.1:$nsqd2_http
CLUSTER_HTTP_FAKE=127.0.0.1:$fake_port
CLUSTER_CONSUME_CONFIGS="$(numbered "$dir/consume-" .yaml "${CLUSTER_CONSUMERS:-3}")"
CLUSTER_SERVE_CONFIGS="$(numbered "$dir/serve-" .yaml "${CLUSTER_SERVES:-2}")"
CLUSTER_SERVE_ADDRESSES="$(for i in $(seq 1 "${CLUSTER_SERVES:-2}"); do echo "127.0.0.1:$((base + 39 + i))"; done | paste -sd ' ')"
ENV
}

stop_all() {
  [ -d "$dir/pids" ] && for pidfile in "$dir"/pids/*.pid; do
    [ -f "$pidfile" ] || continue
    local pid; pid=$(cat "$pidfile")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$pidfile"
  done
  database_stop replica
  database_stop primary
}

# The port base chosen at start holds for the later commands on the same DIR.
if [ "$cmd" != start ] && [ -f "$dir/port-base" ]; then
  base=$(cat "$dir/port-base")
else
  base=${CLUSTER_PORT_BASE:-34100}
fi
primary_port=$base replica_port=$((base + 1))
lookupd_http=$((base + 10)) lookupd_tcp=$((base + 11))
nsqd1_tcp=$((base + 20)) nsqd1_http=$((base + 21)) nsqd2_tcp=$((base + 22)) nsqd2_http=$((base + 23))
fake_port=$((base + 30))

case "$cmd" in
  start)
    umask 077  # the configurations and cluster.env hold the database passwords
    if [ -n "$(ls -A "$dir")" ] && [ ! -f "$dir/.tavrin-cluster" ]; then
      echo "$dir is not empty and holds no cluster: choose an empty or a new directory" >&2
      exit 1
    fi
    stop_all
    find "$dir" -mindepth 1 -delete
    mkdir -p "$dir/pids" "$dir/logs"
    touch "$dir/.tavrin-cluster"
    echo "$base" >"$dir/port-base"
    ensure_binaries
    password=$(new_password) repl_password=$(new_password)
    start_databases
    start_nsq
    start_fake
    write_configs
    write_env
    cat <<TEXT
tavrin cluster in $dir
  MariaDB primary   127.0.0.1:$primary_port  (socket $dir/primary/sock)
  MariaDB replica   127.0.0.1:$replica_port  (read-only, GTID replication from the primary)
  nsqlookupd        http 127.0.0.1:$lookupd_http  tcp 127.0.0.1:$lookupd_tcp
  nsqd 1            tcp 127.0.0.1:$nsqd1_tcp  http 127.0.0.1:$nsqd1_http
  nsqd 2            tcp 127.0.0.1:$nsqd2_tcp  http 127.0.0.1:$nsqd2_http
  outside services  http://127.0.0.1:$fake_port (HTTP fake; PUT /_fake/chaos adds latency and failures)
  database user     $user (password in $dir/cluster.env), database $database
Configurations:
$(for f in "$dir"/consume-*.yaml; do echo "  $tavrin consumeOrder -c $f"; done)
$(for f in "$dir"/serve-*.yaml; do echo "  $tavrin serve -c $f    # $(grep -m1 address: "$f" | tr -d ' "' | cut -d: -f2-)"; done)
Settings for scripts: $dir/cluster.env
TEXT
    ;;
  stop) stop_all ;;
  stop-replica) database_stop replica ;;
  start-replica)
    # shellcheck disable=SC2046
    database_launch replica "$replica_port" $(replica_options)
    ;;
  env) cat "$dir/cluster.env" ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
