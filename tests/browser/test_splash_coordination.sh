#!/usr/bin/env bash
# The splash screen over a direct update in the real shell: with autoSplashscreen and a direct update
# mode, the move to the background shows the SplashScreen plug-in's splash (a magenta screen here),
# the return to the foreground downloads and applies v2 under it, and the splash goes once the check
# reports "appReady". Then v3, whose page never confirms, with a shorter autoSplashscreenTimeout than
# appReadyTimeout: the splash goes at the time-out although no "appReady" came.
source "$(dirname "$0")/lib.sh"

SPLASH_COLOR="#ff00ff"  # magenta: no page of the test uses it
# The share of the screen painted in the splash colour, in percent (screen_share gives per mille).
splash_share() { echo $(($(screen_share "$1" "$SPLASH_COLOR") / 10)); }
plugin_log() { cat "$WORK/shell.out"; }
# The log line comes before the frame is painted, and a loaded machine may paint late: poll the
# screen until the share crosses the bound (or the deadline passes) instead of trusting a fixed pause.
# share_until <name> <at-least|below> <percent> [seconds]; prints the last share seen.
share_until() {
  local deadline=$((SECONDS + ${4:-10})) share
  while :; do
    share=$(splash_share "$1")
    case $2 in
      at-least) [ "$share" -ge "$3" ] && break ;;
      below) [ "$share" -lt "$3" ] && break ;;
    esac
    [ $SECONDS -lt $deadline ] || break
    sleep 0.3
  done
  echo "$share"
}
send() { [ "$(send_to_shell --send "$1")" = 0 ] || fail "--send $1 failed"; }
configure() {  # configure <autoSplashscreenTimeout> <appReadyTimeout>
  jq --arg url "$SERVER_URL/updates" --arg color "$SPLASH_COLOR" --argjson timeout "$1" --argjson ready "$2" '
    .plugins.Lumorel = {autoUpdate: true, directUpdate: "always", autoSplashscreen: true,
      autoSplashscreenTimeout: $timeout, updateUrl: $url, statsUrl: "", osLogging: false, appReadyTimeout: $ready}
    | .plugins.SplashScreen = {backgroundColor: $color}' "$PACKAGE/app.config.json" > "$WORK/config.json"
  mv "$WORK/config.json" "$PACKAGE/app.config.json"
}

# publish <release> <version> <confirms: yes|no>
publish() {
  local dist="$WORK/dist/$1"
  mkdir -p "$(dirname "$dist")"
  cp -r "$BROWSER_DIR/pages/splash" "$dist"
  sed -i -e "s|<h1>builtin</h1>|<h1>$1</h1>|" -e "s|data-confirm=\"yes\"|data-confirm=\"$3\"|" "$dist/index.html"
  "$BUNDLE_TOOL" pack "$dist" --version "$2" -o "$WORK/releases/production/$2" > /dev/null || fail "pack $1"
  echo "$2" > "$WORK/releases/production/CURRENT"
}

make_package splash
mkdir -p "$WORK/releases/production"
start_update_server "$WORK/releases"
configure 30000 6000

# 1. Launch on v1 with nothing newer: the launch check reports, the page is on the screen.
start_shell
wait_for "$RESULTS" '"step":"appReady"'
[ "$(share_until 01-before below 5)" -lt 5 ] || fail "the splash colour shows before any background move"

# 2. v2 is published; the move to the background shows the splash over the page.
publish v2 2.0.0 yes
send background
wait_log "Splashscreen shown automatically"
share=$(share_until 02-splash at-least 30)
[ "$share" -ge 30 ] || fail "the splash covers only $share% of the screen after the background move"

# 3. The foreground check applies v2 at once under the splash; "appReady" hides it.
send foreground
wait_for "$RESULTS" '"step":"current","version":"2.0.0","release":"v2"' 60
wait_for "$RESULTS" '"status":"update installed"' 60
wait_log "Splashscreen hidden automatically"
[ "$(share_until 03-after-app-ready below 5)" -lt 5 ] || fail "the splash is still shown after appReady"
if plugin_log | grep -qF "autoSplashscreen timeout reached"; then fail "the splash timed out instead of hiding at appReady"; fi

# 4. v3's page never confirms, and the limit is 8 s (enough for the move back to the foreground and
#    the download): v3 is applied under the splash, and the splash goes at the time-out while the
#    check's "appReady" still waits (appReadyTimeout, 30 s) for the confirmation that never comes.
kill -TERM "$SHELL_PID"; wait_exit 30
configure 8000 30000
: > "$RESULTS"
start_shell
wait_for "$RESULTS" '"step":"appReady"' 60
publish v3 3.0.0 no
send background
wait_log "Splashscreen shown automatically"
share=$(share_until 04-splash-unconfirmed at-least 30 5)
[ "$share" -ge 30 ] || fail "the splash covers only $share% of the screen before v3"
send foreground
wait_for "$RESULTS" '"step":"current","version":"3.0.0","release":"v3"' 60
wait_log "autoSplashscreen timeout reached, hiding splashscreen" 30
[ "$(plugin_log | grep -cF "Splashscreen hidden automatically")" -ge 1 ] || wait_log "Splashscreen hidden automatically" 10
refute_line '"status":"update installed"'
[ "$(share_until 05-after-timeout below 5)" -lt 5 ] || fail "the splash is still shown after the time-out"
echo "PASS"
