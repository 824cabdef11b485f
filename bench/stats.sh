#!/usr/bin/env bash
# What statistics cost their callers with the update service down: the time of one sendStats call
# from 4 threads at once (median, 99th percentile, max), and the main thread's time per flush tick
# with 200 events queued (batch formed, pending file written). The caller's path holds one lock
# briefly and does no file or network work; the tick writes the file.
#
#   bench/stats.sh                        # release build
#   BUILD_DIR=build/mine bench/stats.sh   # an existing unsanitized build instead of the release preset
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${BUILD_DIR:-}" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target stats_bench >/dev/null
  BUILD_DIR="build/release"
fi
exec "$BUILD_DIR/bench/stats_bench"
