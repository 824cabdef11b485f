#!/usr/bin/env bash
# Delay conditions and the splash screen's time-out in the real shell against lumorel-server, with the
# app quitting in the foreground between runs, as a desktop app usually ends.
# 1. The builtin page asks (in plain JavaScript, a number) that an update wait for a stay of 4 s in the
#    background; v2 is downloaded at the launch and scheduled. The app quits in the foreground and starts
#    again more than 4 s later: it was never in the background, so the condition holds, and the next move
#    to the background does not install v2. A stay of over 4 s in the background meets it at the return to
#    the foreground; v2 installs at the following move to the background, not during the stay.
# 2. The app quits in the foreground again and starts with directUpdate "always" and autoSplashscreen:
#    the move to the background shows the splash, and a stay there longer than autoSplashscreenTimeout
#    does not use the time-out up (it counts from the return): the foreground check applies v3 under the
#    splash and "appReady" hides it.
source "$(dirname "$0")/lib.sh"

STAY_MS=4000
SPLASH_TIMEOUT_MS=15000
SPLASH_COLOR="#ff00ff"
make_package delay
sed -i -e "s|window.stayMs = 8000|window.stayMs = $STAY_MS|" -e "s|value: String(window.stayMs)|value: window.stayMs|" \
  "$PACKAGE/public/index.html"
grep -qF "value: window.stayMs }" "$PACKAGE/public/index.html" || fail "the page does not give the stay as a number"
# publish <page folder> <release> <version>
publish() {
  local dist="$WORK/dist/$2"
  mkdir -p "$(dirname "$dist")"
  cp -r "$BROWSER_DIR/pages/$1" "$dist"
  sed -i "s|<h1>builtin</h1>|<h1>$2</h1>|" "$dist/index.html"
  "$BUNDLE_TOOL" pack "$dist" --version "$3" -o "$WORK/releases/production/$3" > /dev/null || fail "pack $2"
  echo "$3" > "$WORK/releases/production/CURRENT"
}
configure() {  # configure <jq object of the Lumorel configuration>
  jq --arg url "$SERVER_URL/updates" --arg color "$SPLASH_COLOR" ".plugins.Lumorel = ($1)
    | .plugins.Lumorel.updateUrl = \$url | .plugins.SplashScreen = {backgroundColor: \$color}" \
    "$PACKAGE/app.config.json" > "$WORK/config.json"
  mv "$WORK/config.json" "$PACKAGE/app.config.json"
}
reports() { sed -n 's/^report //p' "$RESULTS" | jq -c "$@"; }
currents() { reports -r 'select(.step == "current") | "\(.release):\(.version)"' | paste -sd' '; }
send() { [ "$(send_to_shell --send "$1")" = 0 ] || fail "--send $1 failed"; }
# What the running shell logged (wait_log, from lib.sh, reads the same).
log_count() { shell_text | grep -cF -- "$1" || true; }
wait_reports() {  # wait_reports <count of "current" reports>
  local deadline=$((SECONDS + 60))
  until [ "$(count_lines '"step":"current"')" -ge "$1" ]; do
    [ $SECONDS -lt $deadline ] || fail "the page did not report its start ($1)"
    sleep 0.2
  done
}
# quit_in_foreground <log name>: the shell is ended while in the foreground (TERM: its delegate's
# terminate, no move to the background); its output is kept under the name.
quit_in_foreground() {
  kill -TERM "$SHELL_PID"
  wait_exit 30
  mv "$WORK/shell.out" "$WORK/shell.out.$1"
}

publish delay v2 2.0.0
start_update_server "$WORK/releases"
configure '{autoUpdate: "atBackground", statsUrl: "", osLogging: false, appReadyTimeout: 10000}'

# 1. The launch: the page sets the condition; v2 is downloaded and scheduled.
start_shell
wait_for "$RESULTS" '"step":"delays-set"'
wait_for "$RESULTS" '"status":"update downloaded, will install next background"'
grep -qF "Delay update saved" "$WORK/shell.out" || fail "the condition was not stored"
quit_in_foreground 1
sleep $((STAY_MS / 1000 + 2))

# 2. A start long after a quit in the foreground: no stay to measure, the condition holds.
start_shell
wait_reports 2
wait_log "Background delay (value: $STAY_MS) condition kept at index 0 (source: FOREGROUND)"
[ "$(log_count "Background condition (value: ")" = 0 ] || fail "the condition was met by a quit in the foreground"
send background
wait_log "Update delayed until delay conditions met"
sleep 1
refute_line '"release":"v2"'

# 3. A stay longer than the condition meets it at the return; v2 installs at the next move away.
sleep $((STAY_MS / 1000 + 1))
send foreground
wait_log "Background condition (value: $STAY_MS) deleted at index 0. Delta: "
wait_log "All delays canceled from checkCancelDelay"
sleep 1
refute_line '"release":"v2"'
send background
wait_for "$RESULTS" '"step":"current","version":"2.0.0","release":"v2"' 60
[ "$(currents)" = "builtin:1.0.0 builtin:1.0.0 v2:2.0.0" ] || fail "pages: $(currents)"
send foreground
quit_in_foreground 2

# 4. directUpdate "always" with the splash: nothing new at the launch; v3 is published; the move to the
#    background shows the splash; a stay longer than the time-out; the return applies v3 under it.
configure "{autoUpdate: true, directUpdate: \"always\", autoSplashscreen: true,
  autoSplashscreenTimeout: $SPLASH_TIMEOUT_MS, statsUrl: \"\", osLogging: false, appReadyTimeout: 10000}"
: > "$RESULTS"
start_shell
wait_for "$RESULTS" '"step":"appReady"' 60
publish splash v3 3.0.0
send background
wait_log "Splashscreen shown automatically"
sleep $((SPLASH_TIMEOUT_MS / 1000 + 3))
[ "$(log_count "autoSplashscreen timeout reached")" = 0 ] || fail "the splash timed out while the app was in the background"
send foreground
wait_for "$RESULTS" '"step":"current","version":"3.0.0","release":"v3"' 60
wait_for "$RESULTS" '"status":"update installed"' 60
wait_log "Splashscreen hidden automatically"
[ "$(log_count "autoSplashscreen timeout reached")" = 0 ] || fail "the splash timed out instead of hiding at appReady"
refute_line '"step":"error"'
echo "PASS"
