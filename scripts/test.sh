#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
#   scripts/test.sh              lint, host build, all suites
#   scripts/test.sh --sanitize   the suites again under ASan and UBSan
#   scripts/test.sh --tsan       under ThreadSanitizer: the suites that need no board and
#                                the threaded capture, stream-queue and record-manager suites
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
  --tsan)
    "$top/scripts/setup.sh"
    "$top/scripts/build.sh" tsan tsan_suites
    export TZ=UTC
    # Every report fails its suite; the suppressions say what is left out and why.
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/scripts/tsan.supp"
    exec ctest --test-dir "$top/build/tsan" --output-on-failure -j "$(nproc)" -L "no_board|threads" ;;
  --target)
    "$top/scripts/setup.sh" --target
    kind=target ;;
  *) echo "usage: $0 [--sanitize|--tsan|--target]" >&2; exit 2 ;;
esac
"$top/scripts/build.sh" "$kind"
export TZ=UTC
ctest --test-dir "$top/build/$kind" --output-on-failure -j "$(nproc)"
