#!/usr/bin/env bash
# Usage: scripts/package.sh [build-dir]
# Builds tavrin with Debian's hardening flags and writes tavrin_<version>_<arch>.deb
# into the build directory (default build-package).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"  # CMake reads no CPPFLAGS
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target tavrin
(cd "$dir" && cpack -G DEB)
ls "$dir"/tavrin_*.deb
