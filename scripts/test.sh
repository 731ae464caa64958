#!/usr/bin/env bash
# Installs, builds, starts a throwaway MariaDB and runs every test:
# the plain build, then the same suite under AddressSanitizer+UBSan and under ThreadSanitizer.
# TAVRIN_SANITIZERS=0 skips the two sanitizer passes (quicker local runs).
# Each pass sets every option it relies on: a build directory keeps cached values
# (scripts/run.sh configures build/ without tests), and a pass that finds no test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install.sh

dbdir=$root/.testdb
# Below the kernel's ephemeral range (32768 and up here), where any outgoing connection may
# hold the port; the restart test listens 10 above it.
port=${TAVRIN_TEST_DB_PORT:-$(shuf -i 20000-32700 -n 1)}
trap 'scripts/testdb.sh stop "$dbdir" || true' EXIT
eval "$(scripts/testdb.sh start "$dbdir" "$port")"

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --no-tests=error --output-on-failure -j"$jobs" --timeout 900
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=ON -DTAVRIN_BENCH=ON \
  -DTAVRIN_SANITIZE=
if [ "${TAVRIN_SANITIZERS:-1}" != 0 ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=address,undefined \
    -DTAVRIN_TESTS=ON -DTAVRIN_BENCH=OFF
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/sanitizers/tsan.supp"
  run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=thread \
    -DTAVRIN_TESTS=ON -DTAVRIN_BENCH=OFF
fi
if [ -x tests/fuzz/run.sh ]; then tests/fuzz/run.sh; fi
