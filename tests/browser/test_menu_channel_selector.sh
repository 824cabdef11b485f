#!/usr/bin/env bash
# The developer menu's channel selector in the real shell, driven as a tester would: `--send shake`
# opens it, the channel is chosen with the keyboard, the beta bundle is downloaded while the progress
# alert tells what happens, and "Reload Now" shows it. Then the same for the window's own shortcut,
# which on the newest channel ends in "Success".
source "$(dirname "$0")/lib.sh"

send() { [ "$(send_to_shell --send "$1")" = 0 ] || fail "--send $1 failed"; }

mkdir -p "$WORK/releases/production" "$WORK/releases/beta" "$WORK/dist"
cp -r "$BROWSER_DIR/pages/splash" "$WORK/dist/beta"
sed -i "s|<h1>builtin</h1>|<h1>beta</h1>|" "$WORK/dist/beta/index.html"
"$BUNDLE_TOOL" pack "$WORK/dist/beta" --version 2.0.0 -o "$WORK/releases/beta/2.0.0" > /dev/null || fail "pack beta"
echo 2.0.0 > "$WORK/releases/beta/CURRENT"
start_update_server "$WORK/releases" --default-channel production
LUMOREL_CONFIG=$(jq -cn --arg url "$SERVER_URL" '{autoUpdate: false, allowShakeChannelSelector: true,
  updateUrl: ($url + "/updates"), channelUrl: ($url + "/channel_self"), statsUrl: "", defaultChannel: "production"}')
make_package splash

start_shell
wait_for "$RESULTS" '"step":"current","version":"1.0.0","release":"builtin"'

# 1. --send shake: the channel list; the first entry (beta) has the focus and Return takes it.
send shake
wait_log "Shake motion (control command)" 10
alert_window "Select Channel" > /dev/null
import -window root "$WORK/01-channel-list.png" 2> /dev/null || true
keys_to "Select Channel" Return
wait_log "Update downloaded! Reload to apply version 2.0.0?" 60
# "Later" comes first and has the focus; Tab moves to "Reload Now".
keys_to "Update Ready" Tab Return
wait_for "$RESULTS" '"step":"current","version":"2.0.0","release":"beta"' 60
import -window root "$WORK/02-beta-shown.png" 2> /dev/null || true

# 2. The shortcut, after the cooldown: beta is the newest there, so the switch ends in "Success".
sleep 1.5
xdotool search --onlyvisible --name "^Browser test\$" windowfocus --sync 2>/dev/null || true
xdotool key ctrl+shift+F12
wait_log "Shake motion (keyboard shortcut)" 10
keys_to "Select Channel" Return
wait_log "Channel set to beta. Already on latest version." 60
alert_window "Success" > /dev/null
if shell_text | grep -qF "menu ignored because cooldown is active"; then fail "the cooldown held a later opening"; fi
echo "PASS"
