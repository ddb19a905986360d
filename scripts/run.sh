#!/usr/bin/env bash
# Installs what is needed, builds, and runs the recorder on the simulated board.
#   scripts/run.sh [--root DIR] [--seconds N] [--headless]
#   --root DIR    sandbox folder, the board's file system (default: sandbox/
#                 in the checkout, kept between runs: the card and the clock
#                 survive as on the board)
#   --seconds N   run N seconds, then power the board off in order (exit 0);
#                 default: until Ctrl-C
#   --headless    no window
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root="$top/sandbox"
seconds=""
headless=0
while (($#)); do
  case "$1" in
    --root) root=${2:?--root needs a folder}; shift 2 ;;
    --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
    --headless) headless=1; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "run: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
if [[ -n "$seconds" && ! "$seconds" =~ ^[0-9]+$ ]]; then
  echo "run: --seconds takes a whole number" >&2
  exit 2
fi

"$top/scripts/setup.sh"
"$top/scripts/build.sh" host
mkdir -p "$root"
root=$(cd "$root" && pwd)
export DRVCAP_ROOT="$root" DRVCAP_HEADLESS="$headless" DRVCAP_SECONDS="$seconds"
export DRVCAP_IMAGE_DIR="$top/build/host/nand1"
export TZ=UTC
# The board's message queue has the root's own key, so boards on other roots
# never meet it; whatever way the board ends, the run leaves no queue behind.
trap '"$top/build/host/sim/drvcap-sandbox" --root "$root" --remove-queue >/dev/null 2>&1 || true' EXIT
"$top/build/host/drvcap" &
board=$!
# Ctrl-C and SIGTERM reach the board as SIGTERM: it cuts its supply.
trap 'kill -TERM "$board" 2>/dev/null || true' INT TERM
# A wait ends early when a signal comes; the board's own status is kept.
while kill -0 "$board" 2>/dev/null; do wait "$board" || true; done
status=0
wait "$board" || status=$?
exit "$status"
