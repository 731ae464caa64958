#!/usr/bin/env bash
# Installs, builds, starts a local MariaDB with the schema on loopback, writes a
# local configuration and runs `tavrin serve` on it (Ctrl-C stops both).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=OFF \
  -DTAVRIN_SANITIZE=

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

# A few demo grants (both DSNs above name tavrin_master).
mariadb --no-defaults --socket="$TAVRIN_TEST_DB_SOCKET" -uroot tavrin_master <<'SQL'
INSERT INTO user_course (sso_id, kh_size_coding, order_sn, type, source, start_time, end_time,
                         sku_id, sell_goods_coding, created_by, created_at) VALUES
  (1001, 'KH-MATH-01', 'SN-20240101-1', 0, 0, 1704067200, 1735689600, 'SKU-1', 'G-1', '', 1704067200),
  (1001, 'KH-MATH-02', 'SN-20240101-1', 0, 0, 1704067200, 1735689600, 'SKU-1', 'G-1', '', 1704067200),
  (1001, 'KH-ENG-01', 'SN-20240301-7', 0, 1, 1709251200, 1740787200, 'SKU-2', 'G-2', '', 1709251200),
  (1002, 'KH-ART-01', 'SN-20240405-3', 0, 0, 1712275200, 1743811200, 'SKU-3', 'G-3', '', 1712275200);
SQL

# A small Python client (Debian's python3-grpcio) over the generated schema module.
protoc --proto_path=src/service_def/usercourse --python_out="$rundir" usercourse.proto
cat >"$rundir/query.py" <<'PY'
"""query.py [--address=HOST:PORT] METHOD [field=value ...]: one call of usercourse.UserCourseService."""
import sys

import grpc
from google.protobuf import text_format

import usercourse_pb2 as pb

args = sys.argv[1:]
address = "127.0.0.1:50051"
if args and args[0].startswith("--address="):
    address = args.pop(0).split("=", 1)[1]
method = args.pop(0) if args else "GetUserCourse"
request_type = getattr(pb, method + "Request")
response_type = getattr(pb, method + "Response")
request = request_type()
for arg in args:
    name, value = arg.split("=", 1)
    field = request.DESCRIPTOR.fields_by_name[name]
    setattr(request, name, value if field.type == field.TYPE_STRING else int(value))
with grpc.insecure_channel(address) as channel:
    call = channel.unary_unary("/usercourse.UserCourseService/" + method,
                               request_serializer=request_type.SerializeToString,
                               response_deserializer=response_type.FromString)
    try:
        reply = call(request, timeout=10)
    except grpc.RpcError as error:
        sys.exit(f"{error.code().name}: {error.details()}")
print(text_format.MessageToString(reply) or "(empty reply)")
PY

build/tavrin serve -c "$rundir/app.yaml" &
serve_pid=$!
trap 'kill "$serve_pid" 2>/dev/null || true; scripts/testdb.sh stop "$rundir/db" || true' EXIT
query() { /usr/bin/python3 "$rundir/query.py" --address="$grpc_address" "$@"; }
for _ in $(seq 1 100); do query AddUserCourse >/dev/null 2>&1 && break; sleep 0.1; done
echo
echo "tavrin serve is listening on $grpc_address. The grants of student 1001:"
query GetUserCourse sso_id=1001
cat <<HELP

Query it from another terminal:
  /usr/bin/python3 $rundir/query.py --address=$grpc_address GetUserCourse sso_id=1001 source=1
  /usr/bin/python3 $rundir/query.py --address=$grpc_address GetUserCourse sso_id=1001 page=1 page_size=2
  /usr/bin/python3 $rundir/query.py --address=$grpc_address GetUserCourseBySsoId sso_id=1002
Ctrl-C stops the server and the database.
HELP
wait "$serve_pid"
