#!/usr/bin/env bash
# Configures and builds one kind of build under build/KIND, all of it or the
# targets named after the kind.
#   scripts/build.sh host     x86-64 with the simulated board (default)
#   scripts/build.sh asan     the same with AddressSanitizer and UBSan
#   scripts/build.sh tsan     the same with ThreadSanitizer
#   scripts/build.sh target   ARMv7 board (arm-linux-gnueabihf)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-host}
shift || true
args=(-G Ninja -DDRVCAP_WERROR=ON)
case "$kind" in
  host) ;;
  asan) args+=(-DDRVCAP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan) args+=(-DDRVCAP_TSAN=ON) ;;
  target) args+=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-armhf.cmake") ;;
  *) echo "usage: $0 [host|asan|tsan|target] [TARGET...]" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$top/build/$kind" "${args[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$top/build/$kind" -j "$(nproc)" "${targets[@]}"
