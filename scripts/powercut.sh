#!/usr/bin/env bash
# Random power cuts on one sandbox (not run by CI).
#   scripts/powercut.sh [N] [SEED]
# Builds, then boots a board with x264 and cuts its power N times (default
# 100) at instants SEED picks (default: one of the clock's): during normal
# recordings, just after a file was closed and renamed, during event
# recordings and their flushes, and during formats, each followed by a boot
# on the same sandbox. Prints a table: the cuts, the closed recordings lost,
# the open recordings the repair recovered and the largest distance from a
# cut to a recovered file's last picture, bad files and hangs, then what went
# wrong. Exit status 0 when nothing was lost.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cuts=${1:-100}
seed=${2:-$(date +%s)}
if [[ ! "$cuts" =~ ^[0-9]+$ || ! "$seed" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [N] [SEED]" >&2
  exit 2
fi
"$top/scripts/setup.sh"
"$top/scripts/build.sh" host
export TZ=UTC DRVCAP_POWERCUT_N="$cuts" DRVCAP_POWERCUT_SEED="$seed"
cd "$top/build/host/tests/system"
exec ./test_system_power_cut --gtest_also_run_disabled_tests --gtest_filter='PowerCuts.DISABLED_RandomCuts'
