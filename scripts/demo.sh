#!/usr/bin/env bash
# A demonstration update: installs what the build needs (Debian, as root),
# builds the updater and its tools, lays out an installation at revision 1.0
# and a local repository of three steps under build/demo, brings the
# installation up to date with "scanner-update -v file <repository>" and
# shows what the update left behind.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config g++ zlib1g-dev libminizip-dev libmd-dev libsodium-dev
  libcurl4-openssl-dev
  libgtest-dev googletest)
bash scripts/install-packages.sh "${packages[@]}"

section() { printf '\n==== %s ====\n' "$*"; }

section "Building"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target scanner-update add_db make-update

demo=$PWD/build/demo
rm -rf "$demo"
mkdir -p "$demo/installation"
cp build/scanner-update build/add_db "$demo/installation/"
bash scripts/demo-update.sh "$demo/installation" build/make-update "$demo"
