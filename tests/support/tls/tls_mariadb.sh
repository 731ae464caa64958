#!/usr/bin/env bash
# A throwaway MariaDB that accepts TLS clients only (require_secure_transport=ON), with
# certificates made by make_certs.sh in DIR/certs.
#   tls_mariadb.sh start DIR PORT   wipe DIR, make the certificates, create and start
#   tls_mariadb.sh stop  DIR        stop the server
# Users on 127.0.0.1, password tavrin-test: tavrin, and tavrin_x509 who must also present a
# client certificate (REQUIRE X509). The database tavrin_tls is empty.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?start|stop}
dir=${2:?data dir}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
port=${3:-}

# shellcheck source=scripts/mariadb.sh
. "$here/../../../scripts/mariadb.sh"

case "$cmd" in
  start)
    mariadb_stop "$dir"
    rm -rf "$dir/data" "$dir/certs"
    "$here/make_certs.sh" "$dir/certs"
    mariadb-install-db --no-defaults --user=root --datadir="$dir/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1
    mariadb_launch "$dir" "${port:?port}" --skip-log-bin --innodb-buffer-pool-size=32M \
      --ssl-ca="$dir/certs/ca.pem" --ssl-cert="$dir/certs/server.pem" \
      --ssl-key="$dir/certs/server.key" --require-secure-transport=ON
    mariadb --no-defaults --socket="$dir/sock" -uroot <<SQL
CREATE USER 'tavrin'@'127.0.0.1' IDENTIFIED BY 'tavrin-test';
CREATE USER 'tavrin_x509'@'127.0.0.1' IDENTIFIED BY 'tavrin-test' REQUIRE X509;
CREATE DATABASE tavrin_tls CHARACTER SET utf8mb4;
GRANT ALL PRIVILEGES ON *.* TO 'tavrin'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO 'tavrin_x509'@'127.0.0.1';
SQL
    ;;
  stop) mariadb_stop "$dir" ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
