#!/usr/bin/env bash
# Plug-in start-up against the number of installed bundles: LumorelPlugin constructed and loaded on
# a real container (SQLite defaults, the disk, the thread dispatcher) holding 50 and then 500
# installed bundles and as many interrupted deletes. Prints every run (time to the end of initialLoad,
# to the return of load(), and, for the first run of each size, to the end of the start-up clean-up),
# the best load per size and the ratio 500 / 50; exits 1 when the ratio is above 1.2 or the clean-up
# ended before load returned.
#
#   bench/load.sh                         # 50 and 500 bundles, best of 5
#   RUNS=9 BUNDLES=50,5000 CLEANUP_RUNS=0 bench/load.sh   # the scale a long-lived device reaches
#   CLEANUP_RUNS=0 bench/load.sh          # skip waiting for the paced clean-up (about 40 s at 500)
#   BUILD_DIR=build-fast bench/load.sh    # an existing build instead of the release preset
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${BUILD_DIR:-}" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target load_plugin_bench >/dev/null
  BUILD_DIR="build/release"
fi
exec "$BUILD_DIR/bench/load_plugin_bench" --bundles "${BUNDLES:-50,500}" --runs "${RUNS:-5}" \
  --cleanup-runs "${CLEANUP_RUNS:-1}" --files "${FILES:-8}"
