#!/usr/bin/env bash
# Start-up of lumorel-shell to the first painted frame of examples/hello-app, against a bare
# WebKitGTK program opening the same page, in the same run, with the peak resident memory of each
# process tree (the program and its WebKit processes) to that frame. Uses the release build. Runs under a
# virtual display (and a private session bus) when there is none. RUNS=n sets the number of pairs.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${LUMOREL_BENCH_WRAPPED:-}" ]; then
  export LUMOREL_BENCH_WRAPPED=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
fi

bash scripts/setup
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target lumorel-shell >/dev/null
mkdir -p build/release/bench
# Built here rather than by CMake: the yardstick must link nothing of ours.
g++ -std=c++20 -O2 -o build/release/bench/startup_bare_webview bench/startup_bare_webview.cpp \
  $(pkg-config --cflags --libs webkitgtk-6.0 gtk4)

python3 bench/startup_compare.py --shell build/release/src/lumorel-shell \
  --bare build/release/bench/startup_bare_webview --app examples/hello-app --runs "${RUNS:-7}"
