# Shared by the browser tests: builds a throw-away app package around a test page, runs the real
# shell on it with the test probe plug-in, and waits (with deadlines) for what the probe records.
# Each test runs on a virtual display of its own, and re-runs itself under a private session bus when
# it has none.
set -euo pipefail

: "${LUMOREL_SHELL:?LUMOREL_SHELL must point at the built lumorel-shell}"
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -z "${LUMOREL_BROWSER_DBUS:-}" ]; then
  export LUMOREL_BROWSER_DBUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi
# Every test gets a virtual display of its own: its screenshots and keyboard focus are then its own,
# and no other test's windows or X clients reach it. With -displayfd the server picks a free number
# itself, so tests that start at the same moment cannot take the same one.
OWN_XVFB_PID=""
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$display_file" 2> /dev/null &
OWN_XVFB_PID=$!
for _ in $(seq 200); do [ -s "$display_file" ] && break; sleep 0.05; done
[ -s "$display_file" ] || { echo "FAIL: Xvfb did not start" >&2; kill "$OWN_XVFB_PID" 2> /dev/null; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' < "$display_file")"
rm -f "$display_file"
# The plug-in keeps its device id in the Secret Service. An unlocked keyring is started first so that
# the id is kept across the shells of a test (without one the shell starts with a fresh id each time).
secret_service_on_bus() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"
}
if ! secret_service_on_bus; then
  keyring_home="$(mktemp -d "${TMPDIR:-/tmp}/lumorel-keyring.XXXXXX")"
  printf '%s' lumorel-test-password |
    XDG_DATA_HOME="$keyring_home" gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1 || true
  for _ in $(seq 100); do secret_service_on_bus && break; sleep 0.05; done
fi
# WebKit and GTK keep caches alive until exit; their leak reports say nothing about our code.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/webkit.ubsan-suppressions"

BROWSER_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/lumorel-browser.XXXXXX")"
RESULTS="$WORK/results.txt"
SHELL_LOG="$WORK/shell.log"
PACKAGE="$WORK/package"
APP_ID="org.lumorel.browsertest.t$$"
SHELL_PID=""
# The container the shell commands of a test use; a test may empty it to use the default one.
CONTAINER_ARGS=(--container "$WORK/container")
: > "$RESULTS"

cleanup() {
  if [ -n "${SERVER_PID:-}" ]; then kill -TERM "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  if [ -n "$SHELL_PID" ] && kill -0 "$SHELL_PID" 2>/dev/null; then
    kill -TERM "$SHELL_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$SHELL_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$SHELL_PID" 2>/dev/null || true
  fi
  if [ -n "$OWN_XVFB_PID" ]; then kill -TERM "$OWN_XVFB_PID" 2> /dev/null || true; fi
  if [ "${KEEP_WORK:-}" = 1 ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- probe results ---" >&2; cat "$RESULTS" >&2 || true
  echo "--- shell log ---" >&2; cat "$SHELL_LOG" >&2 || true
  exit 1
}

# The tools built beside the shell.
BUNDLE_TOOL="${LUMOREL_BINARY_DIR:-$(dirname "$LUMOREL_SHELL")/..}/tools/lumorel-bundle"
SERVER_TOOL="${LUMOREL_BINARY_DIR:-$(dirname "$LUMOREL_SHELL")/..}/tools/lumorel-server"

# start_update_server <releases folder> [server options...]: lumorel-server on a free port of
# 127.0.0.1; sets SERVER_URL.
start_update_server() {
  "$SERVER_TOOL" --port 0 --db "$WORK/server.sqlite" "${@:2}" "$1" > "$WORK/server.log" 2>&1 &
  SERVER_PID=$!
  local deadline=$((SECONDS + 30))
  until SERVER_URL=$(sed -n 's/^lumorel-server listening on //p' "$WORK/server.log") && [ -n "$SERVER_URL" ]; do
    kill -0 "$SERVER_PID" 2>/dev/null || fail "lumorel-server exited: $(cat "$WORK/server.log")"
    [ $SECONDS -lt $deadline ] || fail "lumorel-server did not listen within 30s"
    sleep 0.1
  done
}

# inspect: the container state as --inspect prints it
inspect() { "$LUMOREL_SHELL" --app "$PACKAGE" "${CONTAINER_ARGS[@]}" --inspect; }

# make_package <page folder under pages/>; LUMOREL_CONFIG replaces the plug-in configuration
make_package() {
  mkdir -p "$PACKAGE"
  cp -r "$BROWSER_DIR/pages/$1" "$PACKAGE/public"
  printf '{"versionName":"1.0.0","buildNumber":"1","identifier":"%s","displayName":"Browser test"}\n' "$APP_ID" > "$PACKAGE/app.json"
  printf '{"appId":"%s","plugins":{"Lumorel":%s,"SplashScreen":{},"Probe":%s}}\n' "$APP_ID" \
    "${LUMOREL_CONFIG:-{\"autoUpdate\":false\}}" "${PROBE_CONFIG:-{\}}" \
    > "$PACKAGE/app.config.json"
}

# start_shell [extra arguments...]
start_shell() {
  "$LUMOREL_SHELL" --app "$PACKAGE" "${CONTAINER_ARGS[@]}" --test-probe "$RESULTS" --verbose "$@" \
    > "$WORK/shell.out" 2> "$SHELL_LOG" &
  SHELL_PID=$!
}

# send_to_shell <arguments...>: a second invocation for the same app; prints its exit status.
send_to_shell() {
  local status=0
  timeout 30 "$LUMOREL_SHELL" --app "$PACKAGE" "$@" >> "$WORK/send.out" 2>&1 || status=$?
  echo "$status"
}

# wait_for <file> <fixed text> [seconds]
wait_for() {
  local file="$1" text="$2" seconds="${3:-60}"
  local deadline=$((SECONDS + seconds))
  while [ $SECONDS -lt $deadline ]; do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    if [ -n "$SHELL_PID" ] && ! kill -0 "$SHELL_PID" 2>/dev/null; then
      grep -qF -- "$text" "$file" 2>/dev/null && return 0
      fail "the shell exited while waiting for: $text"
    fi
    sleep 0.2
  done
  fail "timed out after ${seconds}s waiting for: $text"
}

# shell_text: everything the shell and its plug-ins logged so far (both streams)
shell_text() { cat "$WORK/shell.out" "$SHELL_LOG" 2>/dev/null || true; }
# wait_log <fixed text> [seconds]: the shell or a plug-in logged it
wait_log() {
  local deadline=$((SECONDS + ${2:-60}))
  until shell_text | grep -qF -- "$1"; do
    [ $SECONDS -lt $deadline ] || fail "the plug-in did not log: $1"
    sleep 0.2
  done
}

# alert_window <title> [seconds]: waits for the native alert window with that title; prints its X id.
alert_window() {
  local id
  id=$(timeout "${2:-30}" xdotool search --sync --onlyvisible --name "^$1\$" 2>/dev/null | head -1) || true
  [ -n "$id" ] || fail "no alert window \"$1\" on the screen"
  echo "$id"
}
# keys_to <alert title> <keys...>: types into that alert; it is focused first, since the virtual
# display has no window manager to do it.
keys_to() {
  local id
  id=$(alert_window "$1")
  xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
  sleep 0.3
  xdotool key --delay 150 "${@:2}"
}

# expect_line <fixed text>: the probe recorded it
expect_line() { grep -qF -- "$1" "$RESULTS" || fail "probe did not record: $1"; }
# refute_line <fixed text>: the probe never recorded it
refute_line() { if grep -qF -- "$1" "$RESULTS"; then fail "probe recorded what it must not: $1"; fi; }
# count_lines <fixed text>
count_lines() { grep -cF -- "$1" "$RESULTS" || true; }

# wait_exit <seconds>: the shell ends by itself; its exit status lands in EXIT_STATUS
wait_exit() {
  local seconds="$1" deadline=$((SECONDS + $1))
  while kill -0 "$SHELL_PID" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "the shell did not exit within ${seconds}s"
    sleep 0.1
  done
  EXIT_STATUS=0
  wait "$SHELL_PID" || EXIT_STATUS=$?
  SHELL_PID=""
}

# screen_share <name> <#rrggbb>: the share of the screen, in per mille, painted in that colour (each
# channel within 10 %), from every 4th pixel of each 4th row. The screenshot is kept as $WORK/<name>.png.
screen_share() {
  import -window root "$WORK/$1.png" 2> /dev/null || fail "could not take the screenshot $1"
  import -window root ppm:- 2> /dev/null | python3 -c '
import sys
colour = sys.argv[1].lstrip("#")
want = [int(colour[i:i + 2], 16) / 255 for i in (0, 2, 4)]
data = sys.stdin.buffer.read()
fields, pos = [], 0
while len(fields) < 4:  # magic, width, height, maximum
    while data[pos:pos + 1].isspace(): pos += 1
    end = pos
    while not data[end:end + 1].isspace(): end += 1
    fields.append(data[pos:end]); pos = end
pos += 1
width, height, top = int(fields[1]), int(fields[2]), int(fields[3])
size = 2 if top > 255 else 1
seen = hits = 0
for y in range(0, height, 4):
    for x in range(0, width, 4):
        at = pos + (y * width + x) * 3 * size
        pixel = [int.from_bytes(data[at + i * size:at + (i + 1) * size], "big") / top for i in range(3)]
        seen += 1
        hits += all(abs(p - w) <= 0.1 for p, w in zip(pixel, want))
print(hits * 1000 // max(seen, 1))' "$2"
}

# reports [jq options] <filter>: the pages' reports (the probe's "report" lines) through jq
# wait_report <jq condition on one report> [seconds]: until a page reported it
reports() { sed -n 's/^report //p' "$RESULTS" | jq -c "$@"; }
wait_report() {
  local deadline=$((SECONDS + ${2:-60}))
  until [ -n "$(reports "select($1)" 2> /dev/null)" ]; do
    [ $SECONDS -lt $deadline ] || fail "no page reported: $1"
    if ! kill -0 "$SHELL_PID" 2> /dev/null; then fail "the shell exited while waiting for: $1"; fi
    sleep 0.2
  done
}
