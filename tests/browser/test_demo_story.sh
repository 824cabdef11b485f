#!/usr/bin/env bash
# The demo's update story (scripts/update_story.sh, the same code scripts/demo runs) with the debug
# build: the events the example app's pages received, in order, and the bundle states at the end —
# v2 installed at the background and confirmed, v3 rolled back to v2 and left in error.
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
echo "PASS"
