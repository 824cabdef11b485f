#!/usr/bin/env bash
# The fleet dashboard in headless Chromium (Debian's, driven through chromium-driver's WebDriver
# API), on a database filled by a real story: the real shell installs and confirms 2.0.0 published
# with lumorel-bundle, simulated devices (lumorel-fleet) check, download and install it, others fail
# with it, and one sends web-view errors with hostile texts. The test logs in, opens every page,
# checks the figures shown against the rows stored, checks that each chart drew (its screenshot is
# not blank), halts the rollout and revokes the release from the page, and finds the hostile texts
# shown as text. DASHBOARD_FLEET sets how many simulated devices (default 40);
# DASHBOARD_SCREENSHOTS, a folder, keeps the screenshots.
source "$(dirname "$0")/lib.sh"
SOURCE_DIR="${LUMOREL_SOURCE_DIR:-$BROWSER_DIR/../..}"
FLEET_TOOL="$(dirname "$SERVER_TOOL")/lumorel-fleet"
CHROMIUM=$(command -v chromium || true)
DRIVER=$(command -v chromedriver || true)
[ -n "$CHROMIUM" ] && [ -n "$DRIVER" ] || fail "chromium and chromium-driver are missing: run scripts/setup"
[ -r /usr/share/javascript/chart.js/chart.min.js ] || fail "the charting library is missing: run scripts/setup (libjs-chart.js)"
SHOTS="${DASHBOARD_SCREENSHOTS:-$WORK/shots}"
mkdir -p "$SHOTS" "$WORK/releases/production" "$WORK/releases/beta"

token=$(openssl rand -hex 24)
printf 'release-manager:%s\n' "$token" > "$WORK/admin-tokens"
printf '%s\n' "$token" > "$WORK/token"
openssl rand -hex 32 > "$WORK/dashboard-secret"
chmod 600 "$WORK/admin-tokens" "$WORK/token" "$WORK/dashboard-secret"
start_update_server "$WORK/releases" --admin-tokens "$WORK/admin-tokens" --dashboard-secret "$WORK/dashboard-secret"
admin() { "$BUNDLE_TOOL" "$@" --server "$SERVER_URL" --token-file "$WORK/token"; }
db() { sqlite3 "$WORK/server.sqlite" "$@"; }

# The device's app (v1 built in) and release 2.0.0, published to every device of production.
mkdir -p "$PACKAGE" "$WORK/v2"
cp -r "$SOURCE_DIR/examples/hello-app/public" "$PACKAGE/public"
printf "window.helloRelease = { name: 'v1', accent: '#f2cc8f', confirmsStart: true };\n" > "$PACKAGE/public/release.js"
jq --arg id "$APP_ID" '.identifier = $id' "$SOURCE_DIR/examples/hello-app/app.json" > "$PACKAGE/app.json"
jq --arg id "$APP_ID" --arg url "$SERVER_URL" '.appId = $id | .plugins.Lumorel += {
    updateUrl: ($url + "/updates"), statsUrl: ($url + "/stats"), channelUrl: ($url + "/channel_self"),
    autoUpdate: "always", osLogging: false} | .plugins.Probe = {}' \
  "$SOURCE_DIR/examples/hello-app/app.config.json" > "$PACKAGE/app.config.json"
cp -r "$SOURCE_DIR/examples/hello-app/public" "$WORK/v2/dist"
printf "window.helloRelease = { name: 'v2', accent: '#e63946', confirmsStart: true };\n" > "$WORK/v2/dist/release.js"
echo '{"name": "hello", "version": "2.0.0"}' > "$WORK/v2/package.json"
admin channels change production --halt-failure-rate 40 --halt-min-devices 1000 > /dev/null || fail "channels change"
admin publish "$WORK/v2/dist" --channel production > "$WORK/publish.out" || fail "publish: $(cat "$WORK/publish.out")"

start_shell
wait_report '.kind == "confirmed" and .release == "v2" and .bundle.version == "2.0.0"' 90
deadline=$((SECONDS + 60))
until device=$(db "SELECT device_id FROM stats WHERE action = 'app_launch_ready' AND version_name = '2.0.0' LIMIT 1") && [ -n "$device" ]; do
  [ $SECONDS -lt $deadline ] || fail "the device's statistics of 2.0.0 did not arrive"
  sleep 0.5
done
kill -TERM "$SHELL_PID"; wait_exit 30

# A rollout under way, simulated devices that install what they are offered, failures, and a
# device's web-view errors whose texts are markup.
admin rollout --channel production --percent 60 > /dev/null || fail "rollout 60"
"$FLEET_TOOL" --url "$SERVER_URL" --devices "${DASHBOARD_FLEET:-40}" --rounds 2 --connections 4 --installs 1 \
  --app-id "$APP_ID" --run-id dash > "$WORK/fleet.json" || fail "lumorel-fleet: $(cat "$WORK/fleet.json")"
HOSTILE_MESSAGE="<script>document.title='owned'</script>"
HOSTILE_SOURCE='<img src=x onerror=document.title=1>'
event() { jq -nc --arg app "$APP_ID" --arg d "$1" --arg a "$2" --arg v "$3" --arg o "${4:-}" \
  '{app_id: $app, device_id: $d, action: $a, version_name: $v, old_version_name: $o, platform: "linux"}'; }
batch="[$(event dash-device-1 update_fail 2.0.0),$(event dash-device-2 reset builtin 2.0.0),$(event dash-device-3 app_crash 2.0.0)"
batch+=",$(event "$device" webview_javascript_error 2.0.0 | jq -c --arg m "$HOSTILE_MESSAGE" --arg s "$HOSTILE_SOURCE" '.metadata = {message: $m, source: $s}')"
batch+=",$(event "$device" webview_javascript_error 2.0.0 | jq -c --arg m "$HOSTILE_MESSAGE" --arg s "$HOSTILE_SOURCE" '.metadata = {message: $m, source: $s}')]"
[ "$(curl -s -X POST -H 'Content-Type: application/json' --data "$batch" "$SERVER_URL/stats")" = '{"status":"ok"}' ] ||
  fail "the statistics batch was refused"

# WebDriver over HTTP: chromedriver on a free port of the loopback, one session.
DRIVER_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$DRIVER" --port="$DRIVER_PORT" --allowed-ips=127.0.0.1 > "$WORK/chromedriver.log" 2>&1 &
DRIVER_PID=$!
trap 'kill "$DRIVER_PID" 2> /dev/null || true; cleanup' EXIT
WD="http://127.0.0.1:$DRIVER_PORT"
for _ in $(seq 100); do curl -fs "$WD/status" > /dev/null && break; sleep 0.1; done
args='["--headless","--disable-gpu","--no-first-run","--disable-background-networking","--disable-component-update","--disable-sync","--disable-quic","--window-size=1280,1600","--user-data-dir='"$WORK/chromium"'"'
[ "$(id -u)" = 0 ] && args+=',"--no-sandbox"'
args+=']'
SID=$(curl -s -X POST "$WD/session" -H 'Content-Type: application/json' --data \
  "{\"capabilities\":{\"alwaysMatch\":{\"goog:chromeOptions\":{\"binary\":\"$CHROMIUM\",\"args\":$args}}}}" | jq -r '.value.sessionId')
[ -n "$SID" ] && [ "$SID" != null ] || fail "no WebDriver session: $(tail -5 "$WORK/chromedriver.log")"
wd() { curl -s -X "$1" "$WD/session/$SID$2" -H 'Content-Type: application/json' --data "${3:-{\}}"; }
find_el() { wd POST /element "$(jq -nc --arg s "$1" '{using: "css selector", value: $s}')" | jq -r '.value | to_entries[0].value'; }
text_of() { wd GET "/element/$(find_el "$1")/text" | jq -r .value | tr -s '[:space:]' ' ' | sed 's/ $//'; }
js() { wd POST /execute/sync "$(jq -nc --arg s "$1" '{script: $s, args: []}')" | jq -r .value; }
click() { wd POST "/element/$(find_el "$1")/click" > /dev/null; }
open_page() {
  wd POST /url "$(jq -nc --arg u "$SERVER_URL$1" '{url: $u}')" > /dev/null
  local deadline=$((SECONDS + 30))
  until [ "$(js 'return document.body.dataset.ready || ""')" = "${1%%\?*}" ]; do
    [ $SECONDS -lt $deadline ] || fail "page $1 did not finish: $(js 'return document.body.innerText')"
    sleep 0.2
  done
}
# drew <element selector> <name>: the element's screenshot is not one flat colour.
drew() {
  wd GET "/element/$(find_el "$1")/screenshot" | jq -r .value | base64 -d > "$SHOTS/$2.png"
  local colours
  colours=$(convert "$SHOTS/$2.png" -format '%k' info:)
  [ "$colours" -gt 8 ] || fail "chart $1 did not draw ($colours colours)"
}
screenshot() { wd GET /screenshot | jq -r .value | base64 -d > "$SHOTS/$1.png"; }

# No session: the pages send the browser to the login form.
wd POST /url "$(jq -nc --arg u "$SERVER_URL/dashboard/release?channel=production&version=2.0.0" '{url: $u}')" > /dev/null
[ "$(js 'return location.pathname')" = /dashboard/login ] || fail "a page opened without a session"
wd POST "/element/$(find_el '#token')/value" "$(jq -nc --arg t "$token" '{text: $t}')" > /dev/null
click '#login'
open_page /dashboard/channels
screenshot channels
[ "$(text_of '#who')" = "Logged in as release-manager" ] || fail "who: $(text_of '#who')"
row=$(js 'return [...document.querySelectorAll("#channels tbody tr")].map(tr => tr.innerText.replace(/\s+/g, " ").trim()).find(t => t.startsWith("production")) || ""')
grep -qF 'production (default) 2.0.0 60 under rollout' <<< "$row" || fail "channels row: $row"

# The release page: the totals are the rows' counts, the failure rate the halt rule's figures.
open_page '/dashboard/release?channel=production&version=2.0.0'
screenshot release
for series in installs:set downloads:download_complete confirmations:app_launch_ready update_failures:update_fail crashes:app_crash webview_errors:webview_javascript_error; do
  shown=$(text_of "#total-${series%%:*}")
  stored=$(db "SELECT COUNT(*) FROM stats WHERE action = '${series#*:}' AND version_name = '2.0.0'")
  [ "$shown" = "$stored" ] || fail "${series%%:*}: the page shows $shown, the database holds $stored"
  [ "$stored" -gt 0 ] || fail "the story stored no ${series#*:} of 2.0.0"
done
[ "$(text_of '#total-rollbacks')" = "$(db "SELECT COUNT(*) FROM stats WHERE action = 'reset' AND old_version_name = '2.0.0'")" ] ||
  fail "rollbacks: $(text_of '#total-rollbacks')"
started=$(db "SELECT started_at FROM channel_current WHERE channel = 'production'")
installed=$(db "SELECT COUNT(DISTINCT device_id) FROM stats WHERE received_at >= $started AND ((action = 'set' AND version_name = '2.0.0') OR (action IN ('update_fail','app_crash') AND version_name = '2.0.0') OR (action = 'reset' AND old_version_name = '2.0.0'))")
grep -qF "Failure rate: 3 of $installed devices" <<< "$(text_of '#failure-rate')" || fail "failure rate: $(text_of '#failure-rate') (installed $installed)"
grep -qF "halt threshold 40 % over 1000 devices" <<< "$(text_of '#failure-rate')" || fail "threshold: $(text_of '#failure-rate')"
drew '#chart-adoption' chart-adoption
drew '#chart-events' chart-events
drew '#chart-rate' chart-rate
# The hostile texts are the table's text; nothing of them became an element or ran.
errors=$(text_of '#errors tbody tr:first-child')
grep -qF "$HOSTILE_MESSAGE $HOSTILE_SOURCE 2" <<< "$errors" || fail "errors row: $errors"
[ "$(js 'return document.querySelectorAll("main img, main script").length + ":" + document.title')" = "0:Lumorel dashboard" ] ||
  fail "a device's text became markup: $(js 'return document.title')"

# Halt from the page, confirmed in its dialog; then revoke.
click '#halt-rollout'
[ "$(js 'return document.getElementById("confirm").open')" = true ] || fail "halt asked for no confirmation"
grep -qF "Halt the rollout of 2.0.0 on production?" <<< "$(text_of '#confirm-text')" || fail "confirmation: $(text_of '#confirm-text')"
click '#confirm-yes'
deadline=$((SECONDS + 20))
until [ "$(db "SELECT state FROM channel_current WHERE channel = 'production'")" = halted ]; do
  [ $SECONDS -lt $deadline ] || fail "the halt was not stored: $(text_of '#status')"
  sleep 0.2
done
open_page '/dashboard/release?channel=production&version=2.0.0'
grep -qF halted <<< "$(text_of 'h1')" || fail "after the halt: $(text_of 'h1')"
click '#revoke'
click '#confirm-yes'
deadline=$((SECONDS + 20))
until [ "$(db "SELECT state FROM releases WHERE channel = 'production' AND version = '2.0.0'")" = revoked ]; do
  [ $SECONDS -lt $deadline ] || fail "the revoke was not stored: $(text_of '#status')"
  sleep 0.2
done
admin audit > "$WORK/audit.out"
grep -qF 'release-manager  rollout  production/2.0.0' "$WORK/audit.out" || fail "the halt is not audited under the token: $(cat "$WORK/audit.out")"
grep -qF 'release-manager  revoke  production/2.0.0' "$WORK/audit.out" || fail "the revoke is not audited under the token: $(cat "$WORK/audit.out")"

open_page /dashboard/audit
screenshot audit
[ "$(js 'return document.querySelectorAll("#audit tbody tr").length')" = "$(db 'SELECT COUNT(*) FROM audit_log')" ] ||
  fail "the audit page shows $(js 'return document.querySelectorAll("#audit tbody tr").length') entries"
grep -qF 'revoke' <<< "$(text_of '#audit tbody tr:first-child')" || fail "newest audit entry: $(text_of '#audit tbody tr:first-child')"

# The real device: its channel, its bundle, its events in order, its texts as text.
open_page "/dashboard/device?id=$device"
screenshot device
grep -qF 'Bundle 2.0.0' <<< "$(text_of '#device-facts')" || fail "device facts: $(text_of '#device-facts')"
grep -qF 'Channel production (default)' <<< "$(text_of '#device-facts')" || fail "device facts: $(text_of '#device-facts')"
shown=$(js 'return [...document.querySelectorAll("#device-events tbody tr td:nth-child(2)")].map(td => td.textContent).join(" ")')
stored=$(db "SELECT group_concat(action, ' ') FROM (SELECT action FROM stats WHERE device_id = '$device' ORDER BY id)")
[ "$shown" = "$stored" ] || fail "device events: the page shows [$shown], the database holds [$stored]"
grep -qF "$HOSTILE_MESSAGE" <<< "$(text_of '#device-events')" || fail "the hostile message is not shown as text"
[ "$(js 'return document.querySelectorAll("main img, main script").length + ":" + document.title')" = "0:Lumorel dashboard" ] ||
  fail "a device's text became markup on the device page"
wd DELETE "" > /dev/null
echo "PASS"
