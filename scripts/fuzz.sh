#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under build/fuzz and runs each for
# a short time, starting from seeds that the system's own writers make.
#   scripts/fuzz.sh [SECONDS]   seconds per target (default 60)
# Inputs that crash land in build/fuzz/artifacts; the corpus grows in
# build/fuzz/corpus from run to run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=$top/build/fuzz
"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja -DDRVCAP_FUZZ=ON -DDRVCAP_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc)" --target avi_read_fuzz avi_fuzz_seeds qva_h264_fuzz qva_h264_fuzz_seeds

seeds=$build/seeds/avi
corpus=$build/corpus/avi
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus" "$build/artifacts" "$build/tmp"
# The targets' card folders; a crashed run leaves its own behind here.
export TMPDIR=$build/tmp
"$build/fuzz/avi_fuzz_seeds" "$seeds"
"$build/fuzz/avi_read_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/avi-" "$corpus" "$seeds"

seeds=$build/seeds/h264
corpus=$build/corpus/h264
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus"
"$build/fuzz/qva_h264_fuzz_seeds" "$seeds"
"$build/fuzz/qva_h264_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/h264-" "$corpus" "$seeds"
