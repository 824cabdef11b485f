#!/usr/bin/env bash
# SecureStorage with many items on a real keyring (gnome-keyring-daemon, started unlocked in a folder
# of its own on a session bus of its own): store, list, read and clear 300 and 1,000 items, and how
# long a read waits behind a clear. The cost of one call should not grow with the item count.
#
#   bench/secure_storage.sh                        # release build
#   BUILD_DIR=build/mine bench/secure_storage.sh   # an existing unsanitized build instead of the release preset
#   bench/secure_storage.sh 100 3000               # other counts
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${BUILD_DIR:-}" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target secure_storage_bench >/dev/null
  BUILD_DIR="build/release"
fi
bench="$PWD/$BUILD_DIR/bench/secure_storage_bench"
keyring="$(mktemp -d "${TMPDIR:-/tmp}/lumorel-bench-keyring.XXXXXX")"
trap 'rm -rf "$keyring"' EXIT
exec_with_keyring='
  printf "%s" bench-password | XDG_DATA_HOME="$1" gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
    sleep 0.05
  done
  shift
  "$@"'
dbus-run-session -- bash -c "$exec_with_keyring" keyring "$keyring" "$bench" "$@"
