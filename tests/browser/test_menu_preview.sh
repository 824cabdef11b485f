#!/usr/bin/env bash
# The developer menu during a preview session in the real shell: the page records two previews,
# `--send shake` opens the preview menu (screenshot), and the keyboard alone chooses "Switch preview"
# and then the other preview, which the app then shows.
source "$(dirname "$0")/lib.sh"

for name in preview-1 preview-2; do
  mkdir -p "$WORK/dist"
  cp -r "$BROWSER_DIR/pages/menu_preview" "$WORK/dist/$name"
  sed -i "s|<h1>builtin</h1>|<h1>$name</h1>|" "$WORK/dist/$name/index.html"
  "$BUNDLE_TOOL" pack "$WORK/dist/$name" --version "$name" -o "$WORK/releases/preview/$name" > /dev/null || fail "pack $name"
done
start_update_server "$WORK/releases"
LUMOREL_CONFIG=$(jq -nc --arg base "$SERVER_URL" '{autoUpdate: false, allowPreview: true, statsUrl: "",
  updateUrl: "\($base)/updates", channelUrl: "\($base)/channel_self", autoDeletePrevious: false}')
make_package menu_preview
printf 'window.plan = {one: "%s", two: "%s"};\n' "$SERVER_URL/files/preview/preview-1/bundle.zip" \
  "$SERVER_URL/files/preview/preview-2/bundle.zip" > "$PACKAGE/public/plan.js"

start_shell
wait_for "$RESULTS" '"step":"shown","previews":["preview-2","preview-1"],"release":"preview-2"' 90
# The session's one-time alert says how to reach the menu; it must go before a menu can open.
keys_to "Preview started" Return

[ "$(send_to_shell --send shake)" = 0 ] || fail "--send shake failed"
alert_window "Preview Browser test Menu" > /dev/null
sleep 1  # mapped is not yet painted
import -window root "$WORK/01-preview-menu.png" 2> /dev/null || fail "no screenshot of the menu"
# Reload preview, Switch preview, Leave test app, Close menu: the second.
keys_to "Preview Browser test Menu" Tab Return
# preview-2 (current), preview-1, Cancel: the second.
keys_to "Select Preview" Tab Return
wait_for "$RESULTS" '"step":"shown","previews":["preview-1","preview-2"],"release":"preview-1"' 60
wait_log "Shake motion (control command)" 5
refute_line '"step":"error"'
echo "PASS"
