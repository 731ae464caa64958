#!/usr/bin/env bash
# A throwaway MariaDB on loopback for tests and the local run.
#   scripts/testdb.sh start  DIR PORT   wipe DIR, create, start, load the schema into the
#                                       databases tavrin_master and tavrin_slave
#   scripts/testdb.sh resume DIR PORT   start again on the existing data (after stop)
#   scripts/testdb.sh stop   DIR        stop the server
#   scripts/testdb.sh env    DIR PORT   print the TAVRIN_TEST_DB_* settings the tests read
# The application user is tavrin/tavrin-test on 127.0.0.1 with every privilege.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?start|resume|stop|env}
dir=${2:?data dir}
dir=$(mkdir -p "$dir" && cd "$dir" && pwd)
port=${3:-33306}
user=tavrin
password=tavrin-test

# shellcheck source=scripts/mariadb.sh
. "$here/mariadb.sh"
launch() { mariadb_launch "$dir" "$port" --skip-log-bin --innodb-buffer-pool-size=256M; }
stop() { mariadb_stop "$dir"; }

case "$cmd" in
  start)
    stop
    rm -rf "$dir/data"
    mariadb-install-db --no-defaults --user=root --datadir="$dir/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1
    launch
    mariadb --no-defaults --socket="$dir/sock" -uroot <<SQL
CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER '$user'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
CREATE DATABASE tavrin_master CHARACTER SET utf8mb4;
CREATE DATABASE tavrin_slave CHARACTER SET utf8mb4;
SQL
    for db in tavrin_master tavrin_slave; do
      mariadb --no-defaults --socket="$dir/sock" -uroot "$db" <"$here/../schema/tavrin.sql"
    done
    ;;
  resume) launch ;;
  stop) stop ;;
  env) ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
if [ "$cmd" != stop ]; then
  cat <<ENV
export TAVRIN_TEST_DB_DIR=$dir
export TAVRIN_TEST_DB_HOST=127.0.0.1
export TAVRIN_TEST_DB_PORT=$port
export TAVRIN_TEST_DB_SOCKET=$dir/sock
export TAVRIN_TEST_DB_USER=$user
export TAVRIN_TEST_DB_PASSWORD=$password
export TAVRIN_TEST_DB_MASTER=tavrin_master
export TAVRIN_TEST_DB_SLAVE=tavrin_slave
ENV
fi
