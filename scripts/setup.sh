#!/usr/bin/env bash
# Installs the Debian packages the build needs (as root; apt-get update runs
# first whenever something is missing).
#   scripts/setup.sh            host build, tests, the simulated board and the fuzzers
#   scripts/setup.sh --target   also the ARMv7 cross build and qemu-arm
set -euo pipefail

host_packages=(build-essential cmake ninja-build pkg-config python3 git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libasound2-dev libjpeg62-turbo-dev libx264-dev libavcodec-dev libpng-dev ffmpeg dosfstools
  clang libclang-rt-14-dev)
target_packages=(g++-arm-linux-gnueabihf qemu-user
  libasound2-dev:armhf libjpeg62-turbo-dev:armhf)

wanted=("${host_packages[@]}")
if [[ "${1:-}" == "--target" ]]; then
  wanted+=("${target_packages[@]}")
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
  fi
fi

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
