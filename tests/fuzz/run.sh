#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and UBSan, and runs each
# for a bounded time (FUZZ_SECONDS, default 60). Fails on the first crash or sanitizer report.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
cxx=${FUZZ_CXX:-clang++-14}
mkdir -p "$out"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
  -fno-sanitize-recover=undefined -I"$root/src" $(pkg-config --cflags absl_status))
libs=($(pkg-config --libs absl_status absl_statusor))
json_sources=("$root"/src/platform/json/{decode,encode,utf8}.cpp)

build() {
  local name=$1; shift
  "$cxx" "${flags[@]}" "$here/$name.cpp" "$@" "${json_sources[@]}" "${libs[@]}" -o "$out/$name"
}
build order_fuzz "$root/src/repositorires/order.cpp"
build envelope_fuzz

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for target in order envelope; do
  corpus=$out/corpus-$target
  mkdir -p "$corpus"
  echo "fuzzing ${target}_fuzz for ${seconds}s"
  # The seeds stay read-only; new inputs go to the working corpus.
  # libFuzzer's progress goes to a log; only its summary, or the whole report of a crash, is shown.
  log=$out/${target}.log
  if ! "$out/${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -artifact_prefix="$out/${target}-" "$corpus" "$here/corpus/$target" >"$log" 2>&1; then
    cat "$log"
    exit 1
  fi
  tail -n 1 "$log"
done
