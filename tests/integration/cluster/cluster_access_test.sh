#!/usr/bin/env bash
# The databases of scripts/cluster.sh let nobody in over TCP without a password: the
# all-powerful account answers on the Unix socket only, and the application and replication
# users need the passwords the cluster generated.
#   cluster_access_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$1 build=$2
fail() { echo "FAILED: $*" >&2; exit 1; }

# A block of 50 ports nothing listens on, below the kernel's ephemeral range (32768 and up),
# where an outgoing connection may take one before the cluster listens, and below the test
# database's range (20000 and up).
base=$(/usr/bin/python3 - <<'PY'
import random, socket
for _ in range(50):
    base = random.randrange(10000, 19900, 100)
    try:
        for port in range(base, base + 50):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", port))
        print(base)
        break
    except OSError:
        pass
PY
)
[ -n "$base" ] || fail "no free block of ports"

dir=$(mktemp -d /tmp/tavrin-cluster-access.XXXXXX)
trap '"$source/scripts/cluster.sh" stop "$dir" >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT
CLUSTER_PORT_BASE=$base TAVRIN_BUILD_DIR=$build CLUSTER_CONSUMERS=1 CLUSTER_SERVES=1 \
  "$source/scripts/cluster.sh" start "$dir" >"$dir.log" 2>&1 ||
  { tail -n 20 "$dir.log" "$dir"/*/install.log "$dir"/*/error.log "$dir"/logs/*; rm -f "$dir.log"; fail "start"; }
rm -f "$dir.log"
# shellcheck disable=SC1091
. "$dir/cluster.env"

# Runs one statement; prints its result, or fails as the client does.
query() { mariadb --no-defaults --connect-timeout=5 -N -B "$@" -e 'SELECT CURRENT_USER()'; }

for server in PRIMARY REPLICA; do
  address_var=CLUSTER_$server socket_var=CLUSTER_${server}_SOCKET
  host=${!address_var%:*} port=${!address_var##*:}
  for account in root "$(id -un)" "$CLUSTER_DB_USER" replicator mysql ''; do
    if output=$(query -h"$host" -P"$port" -u"$account" 2>&1); then
      fail "$server: '$account' got in over TCP without a password as $output"
    fi
  done
  [ "$(query -h"$host" -P"$port" -u"$CLUSTER_DB_USER" -p"$CLUSTER_DB_PASSWORD")" = \
    "$CLUSTER_DB_USER@127.0.0.1" ] || fail "$server: the application user cannot connect"
  [ "$(query --socket="${!socket_var}" -u"$CLUSTER_ADMIN_USER")" = "$CLUSTER_ADMIN_USER@localhost" ] ||
    fail "$server: the cluster's own user cannot connect on the socket"
done
echo "PASSED"
