# Sourced by the install benchmarks: the release tools (or those of BUILD_DIR), and a scratch folder
# `work` that is the current directory and goes, with the server in `server_pid`, when the script ends.
#   source bench/install_common.sh <name for the scratch folder>
if [[ -z "${BUILD_DIR:-}" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target lumorel-shell lumorel-bundle lumorel-server >/dev/null
  BUILD_DIR="build/release"
fi
BUILD="$ROOT/$BUILD_DIR"
SHELL_BIN="$BUILD/src/lumorel-shell"
BUNDLE_BIN="$BUILD/tools/lumorel-bundle"
SERVER_BIN="$BUILD/tools/lumorel-server"

work="$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
