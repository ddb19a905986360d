#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
#   scripts/test.sh              lint, host build, all suites
#   scripts/test.sh --sanitize   the suites again under ASan and UBSan
#   scripts/test.sh --target     the ARMv7 build; suites that need no board run under qemu-arm
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
case "$mode" in
  "")
    "$top/scripts/setup.sh"
    python3 "$top/scripts/lint.py" "$top"
    kind=host ;;
  --sanitize)
    "$top/scripts/setup.sh"
    kind=asan ;;
  --target)
    "$top/scripts/setup.sh" --target
    kind=target ;;
  *) echo "usage: $0 [--sanitize|--target]" >&2; exit 2 ;;
esac
"$top/scripts/build.sh" "$kind"
export TZ=UTC
ctest --test-dir "$top/build/$kind" --output-on-failure -j "$(nproc)"
