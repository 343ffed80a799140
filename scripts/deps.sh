#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent: does nothing when they are all present.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang
  zlib1g-dev libzstd-dev libisal-dev libminizip-dev libgcab-dev gcab libncurses-dev libstorm-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev tmux python3
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 openjdk-17-jdk-headless
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
