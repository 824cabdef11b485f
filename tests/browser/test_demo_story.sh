#!/usr/bin/env bash
# The demo's update story (scripts/update_story.sh, the same code scripts/demo runs) with the debug
# build: the events the example app's pages received, in order, and the bundle states at the end —
# v2 installed at the background and confirmed, v3 (published to a staged rollout) rolled back to v2
# and left in error — and the server's side: every release published through the administration API,
# and v3's rollout halted by the statistics batch that reported the rollback.
source "$(dirname "$0")/lib.sh"
source "${LUMOREL_SOURCE_DIR:-$BROWSER_DIR/../..}/scripts/update_story.sh"

run_story_in_browser_test
RESULTS="$STORY_OUT/page-reports.txt"
SHELL_LOG="$STORY_OUT/plugin.log"
reports() { sed -n 's/^report //p' "$RESULTS" | jq -c "$@"; }

# Pages in the order they were shown: v2 after its install, v3 after its, v2 again after the rollback.
pages=$(reports -r 'select(.kind == "page") | .release' | paste -sd' ')
[ "$pages" = "v1 v2 v3 v2" ] || fail "pages shown: $pages"

# The events, whichever page heard them, with each download's progress as one entry. "setNext" and
# "appReloaded" are left out (which page hears them depends on how fast the new page loads), and so
# is what came before the first "appReady": the launch check ends before the page listens, and only
# its retained "appReady" waits for the page.
events=$(reports -r 'select(.kind == "event") | "\(.name):\(.data.bundle.version // .data.version)"' |
  grep -v -e '^setNext:' -e '^appReloaded:' | awk '!(/^download:/ && $0 == previous); {previous = $0}' | sed -n '/^appReady:/,$p' | paste -sd' ')
expected="appReady:$STORY_V1"
expected+=" download:$STORY_V2 downloadComplete:$STORY_V2 updateAvailable:$STORY_V2 noNeedUpdate:$STORY_V1 appReady:$STORY_V1"
expected+=" set:$STORY_V2"
expected+=" download:$STORY_V3 downloadComplete:$STORY_V3 updateAvailable:$STORY_V3 noNeedUpdate:$STORY_V2 appReady:$STORY_V2"
expected+=" set:$STORY_V3 updateFailed:$STORY_V3 set:$STORY_V2"
[ "$events" = "$expected" ] || fail "events heard:
  $events
expected:
  $expected"

# Each download reported rising progress that ended at 100.
for version in "$STORY_V2" "$STORY_V3"; do
  percents=$(reports -r --arg v "$version" 'select(.kind == "event" and .name == "download" and .data.bundle.version == $v)
    | .data.percent' | paste -sd' ')
  sort -n -C <<< "${percents// /$'\n'}" || fail "download progress of $version went back: $percents"
  [ "${percents##* }" = 100 ] || fail "download progress of $version did not end at 100: $percents"
done

statuses=$(reports -r 'select(.kind == "event" and .name == "appReady") | .data.status' | tail -n 2 | paste -sd'|')
[ "$statuses" = "update downloaded, will install next background|update downloaded, will install next background" ] ||
  fail "appReady statuses after the downloads: $statuses"
[ "$(reports -r 'select(.kind == "confirmed") | .release' | paste -sd' ')" = "v1 v2 v2" ] ||
  fail "pages that confirmed: $(reports -r 'select(.kind == "confirmed") | .release' | paste -sd' ')"
failed=$(reports -r 'select(.kind == "failedUpdate") | "\(.release) read \(.bundle.version)"' | paste -sd' ')
[ "$failed" = "v2 read $STORY_V3" ] || fail "getFailedUpdate after the rollback: $failed"
refute_line '"name":"downloadFailed"'

STORY_APP="$STORY_OUT/hello-app" STORY_CONTAINER="$STORY_OUT/container" story_inspect_json > "$WORK/inspect.json"
jq -e --arg v2 "$STORY_V2" --arg v3 "$STORY_V3" '
  .pointers.current as $c | .pointers.fallback as $f
  | any(.bundles[]; .id == $c and .version == $v2 and .status == "success")
  and any(.bundles[]; .id == $f and .version == $v2)
  and any(.bundles[]; .version == $v3 and .status == "error")
  and .pointers.next == null' "$WORK/inspect.json" > /dev/null ||
  fail "bundle states at the end: $(jq -c '.pointers, [.bundles[] | {version, status}]' "$WORK/inspect.json")"

for stage in 01-v1-builtin 02-v2-downloaded 03-v2-installed 04-v3-downloaded 05-v3-installed 06-rolled-back-to-v2; do
  [ -s "$STORY_OUT/$stage.png" ] || fail "no screenshot $stage.png"
done

# The timeline ends with what the server received, per device and version: the launch confirmed on v1,
# the rollback's update_fail and the error v3's page raised.
timeline_has() { grep -qE "server +[0-9a-f-]{36} +$1 +$2 +[0-9]+" "$WORK/timeline.out" || fail "timeline lacks $2 for $1"; }
timeline_has "$STORY_V1" app_launch_ready
timeline_has "$STORY_V3" update_fail
timeline_has "$STORY_V3" webview_javascript_error
# The server's side, from the story's database: the three releases were published through the API,
# v3 to a rollout below 100 % (the halt rule watches only those); the batch that stored the device's
# update_fail halted it, with the figures of that one device, and nothing else changed it after.
DB="$STORY_OUT/server.sqlite"
[ "$(sqlite3 "$DB" "SELECT group_concat(action || ' ' || target, ', ') FROM (SELECT action, target FROM audit_log WHERE action <> 'rollout' ORDER BY id)")" = \
  "channel_create production, publish production/$STORY_V1, publish production/$STORY_V2, publish production/$STORY_V3, halt production/$STORY_V3" ] ||
  fail "audit log: $(sqlite3 "$DB" "SELECT token_name, action, target FROM audit_log ORDER BY id")"
# The rollout is raised only when the device's bucket was not in the first share: one entry each time.
[ "$(sqlite3 "$DB" "SELECT count(*) FROM audit_log WHERE action = 'rollout' AND target = 'production/$STORY_V3'")" = \
  "$(grep -c 'cli      \$ lumorel-bundle rollout ' "$WORK/timeline.out" || true)" ] ||
  fail "rollout changes audited: $(sqlite3 "$DB" "SELECT action, target FROM audit_log ORDER BY id")"
[ "$(sqlite3 "$DB" "SELECT token_name || ' ' || action FROM audit_log ORDER BY id DESC LIMIT 1")" = "(automatic halt) halt" ] ||
  fail "the halt is not the last change: $(sqlite3 "$DB" "SELECT token_name, action, target FROM audit_log ORDER BY id")"
[ "$(sqlite3 "$DB" "SELECT version || ' ' || state || ' ' || (rollout_bp < 10000) FROM channel_current WHERE channel = 'production'")" = \
  "$STORY_V3 halted 1" ] || fail "production's current release: $(sqlite3 "$DB" "SELECT * FROM channel_current")"
jq -e '.installed == 1 and .failed == 1 and .min_devices == 1 and .threshold == 10' \
  <<< "$(sqlite3 "$DB" "SELECT halt FROM channel_current WHERE channel = 'production'")" > /dev/null ||
  fail "halt figures: $(sqlite3 "$DB" "SELECT halt FROM channel_current")"
fail_stored=$(sqlite3 "$DB" "SELECT min(received_at) FROM stats WHERE action = 'update_fail' AND version_name = '$STORY_V3'")
halted_at=$(sqlite3 "$DB" "SELECT at FROM audit_log WHERE action = 'halt'")
[ -n "$fail_stored" ] && [ "$halted_at" -ge "$fail_stored" ] ||
  fail "the halt ($halted_at) came before the update_fail was stored ($fail_stored)"
# ... and the timeline shows it as the CLI prints it.
grep -qE "cli +$STORY_V3 +halted +1 +1 " "$WORK/timeline.out" || fail "timeline lacks the halted release"
grep -qF "halted: 1 of 1 devices failed (100 %, threshold 10 % over 1 devices)" "$WORK/timeline.out" ||
  fail "timeline lacks the halt's figures"
halted_when="$(date -u -d "@$((halted_at / 1000))" +%Y-%m-%dT%H:%M:%S).$(printf %03d $((halted_at % 1000)))Z"
grep -qF "$halted_when  (automatic halt)  halt  production/$STORY_V3 " "$WORK/timeline.out" ||
  fail "timeline lacks the halt's audit entry at $halted_when"
echo "PASS"
