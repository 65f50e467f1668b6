#!/usr/bin/env bash
# Installs everything the build and the tests need (Debian, as root), then
# builds the updater and its tools and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config g++ zlib1g-dev libminizip-dev libisal-dev libmd-dev libsodium-dev
  minisign libcurl4-openssl-dev nginx apache2-utils openssl
  libgtest-dev googletest libbenchmark-dev python3 python3-pyftpdlib vsftpd dante-server squid
  unzip zip isal curl time tmux mandoc man-db systemd dpkg-dev strace e2fsprogs prometheus)
bash scripts/install-packages.sh "${packages[@]}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure --timeout 900
