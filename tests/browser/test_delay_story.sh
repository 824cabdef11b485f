#!/usr/bin/env bash
# Update delay conditions in the real shell against lumorel-server. The builtin page asks that an
# update wait for a restart ("kill") and for a stay in the background of 15 s. v2 is downloaded at
# the launch and scheduled; the first move to the background does not install it; the shell is then
# ended while in the background and started again at once (the restart meets "kill", the short stay
# keeps "background"); another move to the background still does not install it; only after a stay
# longer than 15 s and the return to the foreground is the last condition gone, and the next move to
# the background installs v2. Every page reports current() at its start.
source "$(dirname "$0")/lib.sh"

# Long enough that the restart below (a sanitizer build on a loaded machine) stays inside it.
STAY_MS=15000
make_package delay
sed -i "s|window.stayMs = 8000|window.stayMs = $STAY_MS|" "$PACKAGE/public/index.html"
dist="$WORK/dist/v2"
mkdir -p "$(dirname "$dist")"
cp -r "$BROWSER_DIR/pages/delay" "$dist"
sed -i "s|<h1>builtin</h1>|<h1>v2</h1>|" "$dist/index.html"
"$BUNDLE_TOOL" pack "$dist" --version 2.0.0 -o "$WORK/releases/production/2.0.0" > /dev/null || fail "pack v2"
echo 2.0.0 > "$WORK/releases/production/CURRENT"
start_update_server "$WORK/releases"
jq --arg url "$SERVER_URL/updates" '.plugins.Lumorel = {autoUpdate: "atBackground", updateUrl: $url,
  statsUrl: "", osLogging: false, appReadyTimeout: 10000}' "$PACKAGE/app.config.json" > "$WORK/config.json"
mv "$WORK/config.json" "$PACKAGE/app.config.json"

reports() { sed -n 's/^report //p' "$RESULTS" | jq -c "$@"; }
currents() { reports -r 'select(.step == "current") | "\(.release):\(.version)"' | paste -sd' '; }
send() { [ "$(send_to_shell --send "$1")" = 0 ] || fail "--send $1 failed"; }
plugin_log() { cat "$WORK"/shell.out*; }
wait_log() {
  local deadline=$((SECONDS + 60))
  until plugin_log | grep -qF -- "$1"; do
    [ $SECONDS -lt $deadline ] || fail "the plug-in did not log: $1"
    sleep 0.2
  done
}

# 1. First launch: the page sets the delays; the launch check downloads v2 and schedules it.
start_shell
wait_for "$RESULTS" '"step":"delays-set"'
wait_for "$RESULTS" '"status":"update downloaded, will install next background"'

# 2. Background: both conditions hold the install back; a short stay keeps "background".
send background
wait_log "Update delayed until delay conditions met"
wait_log "Kill delay (value: ) condition kept at index 1 (source: BACKGROUND)"
send foreground
wait_log "Background delay (value: $STAY_MS) condition kept at index 0 (source: FOREGROUND)"
send background
wait_log "Background timestamp saved"

# 3. Ended while in the background and started again at once.
mv "$WORK/shell.out" "$WORK/shell.out.1"
kill -KILL "$SHELL_PID"; wait "$SHELL_PID" 2>/dev/null || true; SHELL_PID=""
start_shell
deadline=$((SECONDS + 60))
until [ "$(count_lines '"step":"current"')" -ge 2 ]; do
  [ $SECONDS -lt $deadline ] || fail "the restarted page did not report"
  sleep 0.2
done
wait_log "Kill delay (value: ) removed at index 1 after app kill"
wait_log "Background delay (value: $STAY_MS) condition kept at index 0 (source: FOREGROUND)"
[ "$(currents)" = "builtin:1.0.0 builtin:1.0.0" ] || fail "pages after the restart: $(currents)"

# 4. A move to the background is still held back by the remaining condition.
send background
wait_log "Background delay (value: $STAY_MS) condition kept at index 0 (source: BACKGROUND)"
sleep 1
[ "$(plugin_log | grep -cF 'Update delayed until delay conditions met')" -ge 2 ] || fail "the second background was not held back"
refute_line '"release":"v2"'

# 5. A stay longer than the limit: the return meets the last condition, the next background installs v2.
sleep $((STAY_MS / 1000 + 1))
send foreground
wait_log "Background condition (value: $STAY_MS) deleted at index 0. Delta: "
wait_log "All delays canceled from checkCancelDelay"
send background
wait_for "$RESULTS" '"step":"current","version":"2.0.0","release":"v2"' 60
[ "$(currents)" = "builtin:1.0.0 builtin:1.0.0 v2:2.0.0" ] || fail "pages: $(currents)"
refute_line '"step":"error"'
echo "PASS"
