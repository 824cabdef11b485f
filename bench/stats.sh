#!/usr/bin/env bash
# What statistics cost their callers with the update service down, each beside a yardstick in the same
# run: one sendStats call from 4 threads at once (median, 99th percentile, max) against one write(2)
# of an event's line to an append-only file; the main thread's time per flush tick with 200 events
# queued; and the pending file of those 200 events written durably, as a tick does when the queue
# changed, against the same bytes appended and synced once. Prints each ratio of medians.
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
