#!/usr/bin/env bash
# Installs, builds, starts a local MariaDB with the schema on loopback, writes a
# local configuration and runs `tavrin serve` on it (Ctrl-C stops both).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=OFF

rundir=$root/.run
db_port=${TAVRIN_DB_PORT:-33406}
grpc_address=${TAVRIN_ADDRESS:-127.0.0.1:50051}
trap 'scripts/testdb.sh stop "$rundir/db" || true' EXIT
eval "$(scripts/testdb.sh start "$rundir/db" "$db_port")"
dsn() { echo "$TAVRIN_TEST_DB_USER:$TAVRIN_TEST_DB_PASSWORD@tcp(127.0.0.1:$db_port)/$1?charset=utf8mb4"; }

cat >"$rundir/app.yaml" <<YAML
services:
  tavrinService:
    address: "$grpc_address"
mysqlDb:
  master:
    dsn: "$(dsn tavrin_master)"
  slave:
    dsn: "$(dsn tavrin_master)"
  connectionMaxLifeSeconds: 3600
  showSql: false
YAML
echo "configuration written to $rundir/app.yaml"
build/tavrin serve -c "$rundir/app.yaml"
