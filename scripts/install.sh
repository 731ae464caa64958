#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local run need.
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc grpc-proto
  libmariadb-dev mariadb-server mariadb-client
  libyaml-cpp-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libasio-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev prometheus-cpp-dev
  clang-14 libclang-rt-14-dev
  python3-grpcio python3-protobuf python3-prometheus-client
  prometheus prometheus-blackbox-exporter
  curl openssl
  dpkg-dev lintian systemd adduser
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -o DPkg::Lock::Timeout=600 \
    --no-install-recommends "${missing[@]}"
fi
