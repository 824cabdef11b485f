#!/usr/bin/env bash
# What a publisher reads after a whole story, row by row as lumorel-server stored it. The demo's
# update story (v1 → v2 confirmed → v3, under a staged rollout, not confirmed, rolled back to v2, its
# rollout halted by the server, then a clean quit), then a restart of the app against the same service
# (restarted too, on its database), the publisher resuming the halted rollout, a kill -9 of the app and
# another restart. Each launch's rows are compared with the list written down here (sorted within a
# launch: rows sent in the same second may arrive in any order): while the rollout is halted the device
# is not offered v3 at all; once it is resumed, the refused v3 is reported once as
# "failed_version_refused", never as a "download_fail"; no clean quit and no app crash is counted as a
# web-view crash; the kill -9 is one "app_crash"; every row says "linux"; nothing is lost.
# The story runs the example app, whose app id test_demo_story runs too: on a session bus of its own
# (lib.sh starts one), the two are separate single instances and can run at the same time.
[ -n "${LUMOREL_BROWSER_DBUS:-}" ] || unset DBUS_SESSION_BUS_ADDRESS
source "$(dirname "$0")/lib.sh"
source "${LUMOREL_SOURCE_DIR:-$BROWSER_DIR/../..}/scripts/update_story.sh"

run_story_in_browser_test
DB="$STORY_OUT/server.sqlite"
V1=$STORY_V1 V2=$STORY_V2 V3=$STORY_V3

# rows_after <id>: the stored rows after that row id, one "action version_name" line each, sorted.
# Left out: memory warnings (the desktop's memory pressure, which differs from machine to machine) and
# the download progress steps (download_<percent>: which steps a download passes depends on how the
# bytes arrive).
rows_after() {
  sqlite3 "$DB" "SELECT event FROM stats WHERE id > $1 ORDER BY id" | jq -r '"\(.action) \(.version_name)"' |
    grep -v -E '^(app_memory_warning|download_[0-9]+) ' | LC_ALL=C sort
}
last_id() { sqlite3 "$DB" "SELECT coalesce(max(id), 0) FROM stats"; }
# settle: waits until nothing more arrives for three seconds (the queue sends once a second)
settle() {
  local before now deadline=$((SECONDS + 60))
  before=$(last_id)
  while [ $SECONDS -lt $deadline ]; do
    sleep 3
    now=$(last_id)
    [ "$now" = "$before" ] && return
    before=$now
  done
  fail "the statistics did not settle"
}
expect_rows() {
  local got want
  got=$(rows_after "$1")
  want=$(printf '%s\n' "${@:2}" | LC_ALL=C sort)
  if [ -n "${STORY_DUMP:-}" ]; then echo "== $LAUNCH"; echo "$got"; return; fi
  [ "$got" = "$want" ] || fail "rows of $LAUNCH:
$got
expected:
$want"
}

# The story's own launch, as stored: v1's start and its page; v2 downloaded by manifest at the
# foreground, installed at the background, confirmed; v3 by archive, installed, its page's error, the
# time-out, the rollback to v2 (a reset and a set), v2's page again.
LAUNCH="the story"
expect_rows 0 \
  "app_launch_start $V1" "app_launch_ready $V1" "webview_dom_content_loaded $V1" "webview_page_loaded $V1" \
  "app_moved_to_foreground $V1" "download_manifest_start $V2" "download_manifest_complete $V2" \
  "download_complete $V2" "set_next $V2" "app_moved_to_background $V1" "set $V2" \
  "webview_dom_content_loaded $V2" "webview_page_loaded $V2" \
  "app_moved_to_foreground $V1" "download_zip_start $V3" "download_zip_complete $V3" "download_complete $V3" \
  "set_next $V3" "app_moved_to_background $V1" "set $V3" "webview_dom_content_loaded $V3" \
  "webview_page_loaded $V3" "webview_javascript_error $V3" "app_launch_timeout $V3" "update_fail $V3" \
  "reset $V2" "set $V2" "webview_dom_content_loaded $V2" "webview_page_loaded $V2" \
  "app_moved_to_foreground $V2" "app_moved_to_background $V2"

# The same app against the service started again (on another port, on the same database and tokens,
# so that what the administration API decided — v3's halted rollout — still holds): its address
# changes in the package.
start_update_server "$STORY_OUT/releases" --db "$DB" --admin-tokens "$STORY_OUT/admin-tokens"
config="$STORY_OUT/hello-app/app.config.json"
jq --arg url "$SERVER_URL" '.plugins.Lumorel.updateUrl = ($url + "/updates") | .plugins.Lumorel.statsUrl = ($url + "/stats")
  | .plugins.Lumorel.channelUrl = ($url + "/channel_self")' "$config" > "$config.new" && mv "$config.new" "$config"
PACKAGE="$STORY_OUT/hello-app"
CONTAINER_ARGS=(--container "$STORY_OUT/container")
admin() { "$BUNDLE_TOOL" "$@" --server "$SERVER_URL" --token-file "$STORY_OUT/admin-token"; }
# restart <what the plug-in logs of the launch's update check>
restart() {
  : > "$RESULTS"
  start_shell
  wait_log "$1"
  wait_for "$RESULTS" '"kind":"page"'
  settle
}

# After the clean quit that ended the story: the launch and its page. v3's rollout is halted, so the
# device, which does not run v3, is not offered it: its check hears "up to date" for v2, and nothing
# about v3 is reported.
LAUNCH="the start after the clean quit, v3's rollout halted"
mark=$(last_id)
restart "No new version available"
expect_rows "$mark" \
  "app_moved_to_foreground $V2" "app_launch_start $V2" "app_launch_ready $V2" \
  "webview_dom_content_loaded $V2" "webview_page_loaded $V2"

# The publisher resumes the rollout; the next check (at the foreground) is offered v3 again, which
# this device knows failed: it refuses it and reports the refusal once.
admin rollout --channel production --resume > "$WORK/resume.out" || fail "rollout --resume: $(cat "$WORK/resume.out")"
grep -qF "$V3 on production: active at" "$WORK/resume.out" || fail "rollout --resume said: $(cat "$WORK/resume.out")"
LAUNCH="the same launch, after rollout --resume and a background and foreground"
mark=$(last_id)
[ "$(send_to_shell --send background)" = 0 ] || fail "lumorel-shell --send background failed: $(tail -n 3 "$WORK/send.out")"
wait_for "$RESULTS" "event did-enter-background"
[ "$(send_to_shell --send foreground)" = 0 ] || fail "lumorel-shell --send foreground failed: $(tail -n 3 "$WORK/send.out")"
wait_for "$RESULTS" "event will-enter-foreground"
wait_log "Latest version is in error state. Aborting update."
settle
expect_rows "$mark" \
  "app_moved_to_background $V2" "app_moved_to_foreground $V2" "failed_version_refused $V3"

# Killed while in the foreground: the next start reports one app crash, and nothing more of it; v3,
# offered again, is refused again but not reported again.
mark=$(last_id)
kill -KILL "$SHELL_PID"; wait "$SHELL_PID" 2> /dev/null || true; SHELL_PID=""
LAUNCH="the start after kill -9"
restart "Latest version is in error state. Aborting update."
expect_rows "$mark" \
  "app_crash $V2" "app_moved_to_foreground $V2" "app_launch_start $V2" "app_launch_ready $V2" \
  "webview_dom_content_loaded $V2" "webview_page_loaded $V2"

# Every row of this server names the real platform.
platforms=$(sqlite3 "$DB" "SELECT event FROM stats" | jq -r .platform | sort -u | paste -sd' ')
[ "$platforms" = linux ] || fail "platforms stored: $platforms"
echo "PASS"
