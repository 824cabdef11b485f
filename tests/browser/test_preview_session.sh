#!/usr/bin/env bash
# A tester's preview in the real shell against lumorel-server. The page chooses channel beta, starts
# a preview session for another app id with a payload URL served by lumorel-server, downloads
# preview-1 and shows it; the payload names preview-2, which updatePreview installs and shows. A
# preview deep link handed over with --send url brings back the normal bundle, which renders. Then
# setPreview shows preview-2 again, the page picks channel gamma, and resetPreview returns to the
# normal bundle with channel beta. autoDeletePrevious is at its default: neither a preview's confirmation
# nor the normal bundle's after the link deletes the preview that setPreview comes back to.
# During the session no statistics reach the server and the
# automatic update stands still; a screenshot is taken of each preview.
source "$(dirname "$0")/lib.sh"

# pack <name> <channel folder> [release folder]: the test page under another heading as a release.
pack() {
  local dist="$WORK/dist/$1"
  mkdir -p "$(dirname "$dist")"
  cp -r "$BROWSER_DIR/pages/preview" "$dist"
  rm -f "$dist/plan.js"
  sed -i "s|<h1>builtin</h1>|<h1>$1</h1>|" "$dist/index.html"
  [ "$1" = builtin ] || sed -i 's|background:#ffffff|background:#00ff00|' "$dist/index.html"
  "$BUNDLE_TOOL" pack "$dist" --version "$1" -o "$WORK/releases/$2${3:+/$3}" > /dev/null || fail "pack $1"
}
# The channels the page moves between carry the app's own version: nothing newer to install.
for channel in production beta gamma; do pack 1.0.0 "$channel"; done
pack preview-1 preview preview-1
pack preview-2 preview preview-2
echo preview-2 > "$WORK/releases/preview/CURRENT"
start_update_server "$WORK/releases"

# The payload a tester's link points at.
curl -sf "$SERVER_URL/preview/preview" > "$WORK/payload.json" || fail "no preview payload from lumorel-server"
jq -e '.version == "preview-2" and (.url | endswith("/files/preview/preview-2/bundle.zip")) and (.checksum | length > 0)' \
  "$WORK/payload.json" > /dev/null || fail "unexpected payload: $(cat "$WORK/payload.json")"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$SERVER_URL/preview/nothing")" = 404 ] || fail "an unknown preview was served"

LUMOREL_CONFIG=$(jq -nc --arg base "$SERVER_URL" '{autoUpdate: true, allowPreview: true, osLogging: false,
  updateUrl: "\($base)/updates", statsUrl: "\($base)/stats", channelUrl: "\($base)/channel_self",
  allowSetDefaultChannel: true, appReadyTimeout: 5000}')
make_package preview
jq -n --arg payload "$SERVER_URL/preview/preview" --arg url "$SERVER_URL/files/preview/preview-1/bundle.zip" \
  --arg checksum "$(jq -r .checksum "$WORK/releases/preview/preview-1/release.json")" \
  '{previewAppId: "org.lumorel.browsertest.other", payloadUrl: $payload,
    preview1: {url: $url, version: "preview-1", checksum: $checksum}}' |
  sed '1s/^/window.previewPlan = /; $s/$/;/' > "$PACKAGE/public/plan.js"

report() { sed -n 's/^report //p' "$RESULTS" | jq -c "select($1)"; }
# screenshot <name>: the window as shown; the share of pixels in the preview's green, in percent.
green_share() {
  import -window root "$WORK/$1.png" 2> /dev/null || fail "could not take the screenshot $1"
  convert "$WORK/$1.png" -fill black +opaque '#00ff00' -fill white -opaque '#00ff00' -format '%[fx:int(100*mean)]' info:
}

start_shell
wait_for "$RESULTS" '"step":"session-started"' 60
stats_at_start=$(sqlite3 "$WORK/server.sqlite" 'SELECT count(*) FROM stats')
updates_at_start=$(grep -c 'POST /updates ' "$WORK/server.log" || true)
wait_for "$RESULTS" '"step":"shown-preview-1"' 90
sleep 1
[ "$(green_share preview-1)" -ge 20 ] || fail "preview-1 is not on screen"
wait_for "$RESULTS" '"step":"ready-for-link"' 90
sleep 1
[ "$(green_share preview-2)" -ge 20 ] || fail "preview-2 is not on screen"

status=$(send_to_shell --send url 'ovelo://preview/bundle?from=test')
[ "$status" = 0 ] || fail "--send url exited with $status"
wait_for "$RESULTS" '"step":"after-link"' 60
wait_for "$RESULTS" '"step":"done"' 90
sleep 1.5  # one more statistics flush
[ "$(green_share after-reset)" -lt 5 ] || fail "the normal bundle is not on screen after the reset"

refute_line '"step":"error"'
report '.step == "trigger"' | jq -e '.status == "preview_session"' > /dev/null || fail "triggerUpdateCheck ran during the preview"
report '.step == "listed" and .page == "preview-1"' |
  jq -e '.current.version == "preview-1" and .current.name == "Checkout" and .current.appId == "org.lumorel.browsertest.other"
         and .live == "builtin"' > /dev/null || fail "preview-1 was not listed as the current preview: $(report '.step == "listed"')"
report '.step == "checked"' | jq -e '.latest == "preview-2" and .upToDate == false and .updated == false' > /dev/null ||
  fail "checkPreviewUpdate: $(report '.step == "checked"')"
# updatePreview moved the record to the new bundle.
report '.step == "listed" and .page == "preview-2"' | jq -e '.current.version == "preview-2" and (.ids | length) == 1' > /dev/null ||
  fail "preview-2 did not replace preview-1's record: $(report '.step == "listed"')"
report '.step == "after-link"' | jq -e '.page == "builtin" and .current == null and .live == null and .channel == "beta"
  and (.ids | length) == 1' > /dev/null ||
  fail "the deep link did not return to the normal bundle: $(report '.step == "after-link"')"
report '.step == "channel-in-session"' | jq -e '.channel == "gamma"' > /dev/null || fail "channel in session"
report '.step == "after-reset"' | jq -e '.page == "builtin" and .channel == "beta" and .current == null' > /dev/null ||
  fail "resetPreview did not restore: $(report '.step == "after-reset"')"
pages=$(report '.step == "page"' | jq -r .page | paste -sd' ')
[ "$pages" = "builtin preview-1 preview-2 builtin preview-2 builtin" ] || fail "pages shown: $pages"

# Statistics went out before the session, none from it (nothing about either preview, ever).
[ "$stats_at_start" -gt 0 ] || fail "no statistics reached the server before the session"
previews_reported=$(sqlite3 "$WORK/server.sqlite" "SELECT count(*) FROM stats WHERE version_name LIKE 'preview-%' OR old_version_name LIKE 'preview-%'")
[ "$previews_reported" = 0 ] || fail "statistics were sent during the preview: $(sqlite3 "$WORK/server.sqlite" 'SELECT action, version_name FROM stats')"
updates_after=$(grep -c 'POST /updates ' "$WORK/server.log" || true)
[ "$updates_after" = "$updates_at_start" ] || fail "the update service was asked during the preview"
grep -qF 'Preview deeplink received while preview session is active; restoring fallback before routing' "$WORK/shell.out" ||
  fail "the plug-in did not log the deep link"
grep -qF 'Preview transition loader shown: incoming-preview-deeplink' "$WORK/shell.out" || fail "no transition loader for the link"
! grep -qF 'Deleted previous bundle' "$WORK/shell.out" || fail "a confirmation deleted a bundle the previews needed"
echo "PASS"
