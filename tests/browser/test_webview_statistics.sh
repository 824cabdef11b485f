#!/usr/bin/env bash
# Statistics from the real shell to lumorel-server: a page with four kinds of fault makes the server
# store the four web-view actions with the page's bundle version; a shell killed while in the
# foreground is reported once as "app_crash" at the next start; a memory warning as
# "app_memory_warning".
source "$(dirname "$0")/lib.sh"

mkdir -p "$WORK/releases"
start_update_server "$WORK/releases"
LUMOREL_CONFIG="{\"autoUpdate\":false,\"statsUrl\":\"$SERVER_URL/stats\",\"osLogging\":false}"
make_package webview_errors

# counted <action>: how many events of that action the server stored
counted() {
  "$SERVER_TOOL" stats --db "$WORK/server.sqlite" --json |
    jq --arg a "$1" '[.[] | select(.action == $a) | .events] | add // 0'
}
# wait_stored <action> [more than, default 0]: the server stored more events of it than that
wait_stored() {
  local deadline=$((SECONDS + 30))
  until [ "$(counted "$1")" -gt "${2:-0}" ]; do
    [ $SECONDS -lt $deadline ] || fail "the server did not store $1: $("$SERVER_TOOL" stats --db "$WORK/server.sqlite")"
    sleep 0.3
  done
}
stored_event() {
  sqlite3 "$WORK/server.sqlite" "SELECT event FROM stats WHERE action = '$1' ORDER BY id LIMIT 1"
}

start_shell
wait_for "$RESULTS" '"step":"page-ready"'
for action in webview_javascript_error webview_unhandled_rejection webview_resource_error \
  webview_security_policy_violation; do
  wait_stored "$action"
  # The page is the builtin bundle, whose version is the app's (make_package: 1.0.0).
  [ "$(stored_event "$action" | jq -r .version_name)" = 1.0.0 ] || fail "$action not tagged with the bundle version"
done
stored_event webview_javascript_error | jq -e '.metadata.message | contains("page threw on purpose")' > /dev/null ||
  fail "the thrown error's message is missing: $(stored_event webview_javascript_error)"
resource=$(stored_event webview_resource_error)
echo "$resource" | jq -e '.metadata.tag_name == "IMG"' > /dev/null || fail "resource error without its tag: $resource"
if echo "$resource" | grep -qF "token=secret"; then fail "a query string reached the server: $resource"; fi

[ "$(send_to_shell --send memory-warning)" = 0 ] || fail "--send memory-warning failed"
wait_stored app_memory_warning
stored_event app_memory_warning | jq -e '.metadata.source == "ios_memory_warning"' > /dev/null ||
  fail "memory warning without its source"

# Killed in the foreground: the next start reports the crash once; a clean exit after it, nothing more.
[ "$(counted app_crash)" = 0 ] || fail "app_crash before any crash"
kill -KILL "$SHELL_PID"
wait "$SHELL_PID" 2>/dev/null || true
SHELL_PID=""
: > "$RESULTS"
start_shell
wait_for "$RESULTS" '"step":"page-ready"'
wait_stored app_crash
stored_event app_crash | jq -e '.metadata.exit_reason == "unclean_foreground_exit"' > /dev/null ||
  fail "app_crash without its reason"
[ "$(send_to_shell --send terminate)" = 0 ] || fail "--send terminate failed"
wait_exit 30
launches=$(counted app_launch_start)
: > "$RESULTS"
start_shell
wait_for "$RESULTS" '"step":"page-ready"'
wait_stored app_launch_start "$launches"
sleep 2  # a further flush or two
[ "$(counted app_crash)" = 1 ] || fail "app_crash stored $(counted app_crash) times"
echo "PASS"
