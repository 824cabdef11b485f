#!/usr/bin/env bash
# The developer menu during a preview session in the real shell, with autoDeletePrevious at its
# default. The page schedules a next bundle, records two previews; `--send shake` opens the preview
# menu (screenshot), Escape closes it, and the keyboard alone chooses "Switch preview" and then the
# other preview, which the app shows. "Leave test app" returns to the builtin page, which never calls
# notifyAppReady: a second shake opens no menu of the ended session and leaves the live bundle and the
# scheduled next bundle alone, and automatic work is back after the app-ready time-out. The app then
# quits in the foreground and starts again: both previews are still on the device.
source "$(dirname "$0")/lib.sh"

for name in preview-1 preview-2 next-1; do
  mkdir -p "$WORK/dist"
  cp -r "$BROWSER_DIR/pages/menu_preview" "$WORK/dist/$name"
  sed -i "s|<h1>builtin</h1>|<h1>$name</h1>|" "$WORK/dist/$name/index.html"
  "$BUNDLE_TOOL" pack "$WORK/dist/$name" --version "$name" -o "$WORK/releases/preview/$name" > /dev/null || fail "pack $name"
done
start_update_server "$WORK/releases"
TIMEOUT_MS=8000
LUMOREL_CONFIG=$(jq -nc --arg base "$SERVER_URL" --argjson timeout "$TIMEOUT_MS" '{autoUpdate: false, allowPreview: true,
  statsUrl: "", shakeMenu: true, appReadyTimeout: $timeout, updateUrl: "\($base)/updates", channelUrl: "\($base)/channel_self"}')
make_package menu_preview
printf 'window.plan = {one: "%s", two: "%s", next: "%s", appReadyTimeout: %s};\n' \
  "$SERVER_URL/files/preview/preview-1/bundle.zip" "$SERVER_URL/files/preview/preview-2/bundle.zip" \
  "$SERVER_URL/files/preview/next-1/bundle.zip" "$TIMEOUT_MS" > "$PACKAGE/public/plan.js"

menu="Preview Browser test Menu"
# menu_gone: no menu window on the screen within a few seconds.
menu_gone() {
  for _ in $(seq 20); do
    xdotool search --onlyvisible --name "^$menu\$" > /dev/null 2>&1 || return 0
    sleep 0.25
  done
  return 1
}

start_shell
wait_for "$RESULTS" '"step":"shown","previews":["preview-2","preview-1"],"release":"preview-2"' 90
# The session's one-time alert says how to reach the menu; it must go before a menu can open.
keys_to "Preview started" Return

[ "$(send_to_shell --send shake)" = 0 ] || fail "--send shake failed"
alert_window "$menu" > /dev/null
sleep 1  # mapped is not yet painted
import -window root "$WORK/01-preview-menu.png" 2> /dev/null || fail "no screenshot of the menu"
keys_to "$menu" Escape
menu_gone || fail "Escape did not close the menu"
sleep 1.3  # the cooldown between openings

[ "$(send_to_shell --send shake)" = 0 ] || fail "--send shake failed"
# Reload preview, Switch preview, Leave test app, Close menu: the second.
keys_to "$menu" Tab Return
# preview-2 (current), preview-1, Cancel: the second.
keys_to "Select Preview" Tab Return
wait_for "$RESULTS" '"step":"shown","previews":["preview-1","preview-2"],"release":"preview-1"' 60
wait_log "Shake motion (control command)" 5
keys_to "Preview started" Return  # a switch shows the session's alert again

sleep 1.3
[ "$(send_to_shell --send shake)" = 0 ] || fail "--send shake failed"
keys_to "$menu" Tab Tab Return  # Leave test app
wait_for "$RESULTS" '"step":"left"' 60
# The restored page has not confirmed: a second shake finds no session to offer a menu for.
[ "$(send_to_shell --send shake)" = 0 ] || fail "--send shake failed"
wait_log "Shake preview menu ignored because no preview session is active" 10
menu_gone || fail "a second shake reopened the ended session's menu"
wait_for "$RESULTS" '"step":"after-transition"' 60
# The second shake must have come while the transition still held (the cover went with it), or it
# proved nothing.
first_run=$(shell_text)
ignored_at=$(grep -n "Shake preview menu ignored because no preview session is active" <<< "$first_run" | head -1 | cut -d: -f1)
cleared_at=$(grep -n "Preview transition loader hidden: preview-transition-timeout" <<< "$first_run" | head -1 | cut -d: -f1)
[ -n "$cleared_at" ] || fail "the transition loader did not go after the app-ready time-out"
[ "$ignored_at" -lt "$cleared_at" ] || fail "the second shake came after the transition had ended"

report() { sed -n 's/^report //p' "$RESULTS" | jq -c "select($1)"; }
report '.step == "left"' | jq -e '.current == "1.0.0" and .next == "next-1" and .active == null
  and .previews == ["preview-1","preview-2"]' > /dev/null || fail "after leaving: $(report '.step == "left"')"
report '.step == "after-transition"' | jq -e '.status != "preview_session" and .current == "1.0.0" and .next == "next-1"' \
  > /dev/null || fail "the transition did not end by itself: $(report '.step == "after-transition"')"

# Quit in the foreground, start again: the previews the tester left are still there.
[ "$(send_to_shell --send terminate)" = 0 ] || fail "--send terminate failed"
wait_exit 30
start_shell
wait_for "$RESULTS" '"step":"restarted"' 60
report '.step == "restarted"' | jq -e '.previews == ["preview-1","preview-2"] and .current == "1.0.0" and .next == "next-1"' \
  > /dev/null || fail "after the restart: $(report '.step == "restarted"')"
refute_line '"step":"error"'
echo "PASS"
