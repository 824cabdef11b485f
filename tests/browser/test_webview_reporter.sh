#!/usr/bin/env bash
# The page script of the web-view error reporter in a real web view, its reports stored by a real
# lumorel-server: one fault thrown three times is one report; a page reports at most 20 times; a page
# whose web content process was killed is reported once by the page that replaces it, with the
# killed page's session; a frame that has no plug-in object at first delivers its queued reports once
# it has one, until its retries run out.
source "$(dirname "$0")/lib.sh"

mkdir -p "$WORK/releases"
start_update_server "$WORK/releases"
LUMOREL_CONFIG="{\"autoUpdate\":false,\"statsUrl\":\"$SERVER_URL/stats\",\"osLogging\":false}"
make_package reporter
echo "window.reporterPhase = 'faults';" > "$PACKAGE/public/plan.js"

# rows_of <session id> [action]: the web-view rows the server stored for a page session
rows_of() {
  sqlite3 "$WORK/server.sqlite" "SELECT event FROM stats WHERE action LIKE 'webview_%'" |
    jq -sc --arg s "$1" --arg a "${2:-}" '[.[] | select(.metadata.session_id == $s) | select($a == "" or .action == $a)]'
}
# settled <command...>: the command's output once it stays the same for two seconds (the statistics
# queue sends once a second)
settled() {
  local last="" now deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    now=$("$@")
    [ -n "$now" ] && [ "$now" = "$last" ] && { echo "$now"; return; }
    last="$now"
    sleep 2
  done
  echo "$last"
}
count_rows() { rows_of "$@" | jq length; }

start_shell
wait_for "$RESULTS" '"step":"faults-thrown"'
first=$(sed -n 's/^report //p' "$RESULTS" | jq -r 'select(.step == "faults-thrown") | .session' | head -1)
[ -n "$first" ] && [ "$first" != null ] || fail "the page has no reporter session"
[ "$(settled count_rows "$first")" = 20 ] || fail "the page's reports: $(rows_of "$first" | jq -c '[.[].metadata.message]')"
[ "$(rows_of "$first" | jq '[.[] | select(.metadata.message | test("the same fault"))] | length')" = 1 ] ||
  fail "the fault thrown three times was not reported once: $(rows_of "$first" | jq -c '[.[].metadata.message]')"
[ "$(count_rows "$first" webview_page_loaded)" = 1 ] || fail "the page load was not among the 20 reports"

# The web content process is killed; the shell loads the page again, whose reporter tells of it.
web_process=""
for pid in $(ps -e -o pid= -o comm= | awk '$2 ~ /^WebKitWebProces/ {print $1}'); do
  # only this shell's: its ancestry leads to SHELL_PID
  p=$pid
  while [ "$p" -gt 1 ]; do
    [ "$p" = "$SHELL_PID" ] && { web_process=$pid; break; }
    p=$(ps -o ppid= -p "$p" | tr -d ' ')
    [ -n "$p" ] || break
  done
  [ -n "$web_process" ] && break
done
[ -n "$web_process" ] || fail "no web content process of the shell: $(ps -e -o pid,ppid,comm)"
: > "$RESULTS"
kill -KILL "$web_process"
wait_for "$RESULTS" '"step":"faults-thrown"'
second=$(sed -n 's/^report //p' "$RESULTS" | jq -r 'select(.step == "faults-thrown") | .session' | head -1)
[ "$second" != "$first" ] || fail "the reloaded page kept the killed page's session"
restart=$(settled rows_of "$second" webview_unclean_restart)
[ "$(echo "$restart" | jq length)" = 1 ] || fail "unclean restarts reported: $restart"
[ "$(echo "$restart" | jq -r '.[0].metadata.previous_session_id')" = "$first" ] ||
  fail "the unclean restart names another session: $restart"

# Quit cleanly; the next start's page is no unclean restart.
[ "$(send_to_shell --send terminate)" = 0 ] || fail "--send terminate failed"
wait_exit 30
# The frames run the very script the shell injects, taken from its source.
sed 's/(APP_RUN)/("frame-run")/' "$LUMOREL_SOURCE_DIR/src/LumorelPlugin/stats/web_view_error_reporter.js" \
  > "$PACKAGE/public/reporter.js"
grep -q '__oveloWebViewErrorReporterInstalled' "$PACKAGE/public/reporter.js" || fail "the page script was not found"
echo "window.reporterPhase = 'retries';" > "$PACKAGE/public/plan.js"
: > "$RESULTS"
start_shell
wait_for "$RESULTS" '"step":"retries"' 60
expect_line '"step":"retries","early":["javascript_error:Error: fault in a frame"],"late":[]'
[ "$(sqlite3 "$WORK/server.sqlite" "SELECT count(*) FROM stats WHERE action = 'webview_unclean_restart'")" = 1 ] ||
  fail "a clean quit was reported as an unclean restart"
refute_line '"step":"reporter-error"'
echo "PASS"
