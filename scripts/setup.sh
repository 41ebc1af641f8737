#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the
# demo need. Safe to run again: apt only adds what is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++
  libjsoncpp-dev libcurl4-openssl-dev libfcgi-dev libsqlite3-dev libsystemd-dev
  googletest libgtest-dev libbenchmark-dev
  openssl ca-certificates python3
  msmtp python3-aiosmtpd nginx-light wrk
  python3-prometheus-client chromium chromium-driver python3-selenium
  dpkg-dev file
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
