#!/usr/bin/env bash
# A tester previews a private channel in the real shell against lumorel-server. The channel
# "testers" is private and cannot be chosen, so the update check refuses it; its payload URL
# (/preview/testers) still serves it, to the app's page too (CORS for app://localhost only). The page
# starts a session with that URL and brings up preview-1 with checkPreviewUpdate / updatePreview
# without an id (no preview bundle exists yet), then leaves. After preview-2 is published, a preview
# link that names the payload (--send url) installs and shows it natively: the page has no code for
# the link. Screenshots show each preview.
source "$(dirname "$0")/lib.sh"

pack() {
  local dist="$WORK/dist/$1"
  mkdir -p "$(dirname "$dist")"
  cp -r "$BROWSER_DIR/pages/preview_private" "$dist"
  sed -i "s|<h1>builtin</h1>|<h1>$1</h1>|; s|background:#ffffff|background:#00ff00|" "$dist/index.html"
  "$BUNDLE_TOOL" pack "$dist" --version "$1" -o "$WORK/releases/$2/$1" > /dev/null || fail "pack $1"
}
pack 1.0.0 production
pack preview-1 testers
pack preview-2 testers
echo preview-1 > "$WORK/releases/testers/CURRENT"
cat > "$WORK/releases/channels.json" <<'JSON'
{"default": "production", "channels": [
  {"name": "production", "public": true, "allow_self_set": true},
  {"name": "testers", "public": false, "allow_self_set": false}]}
JSON
start_update_server "$WORK/releases"
payload="$SERVER_URL/preview/testers"

# The app's origin may read the payload; no other origin is told it may.
curl -sf -D "$WORK/cors-app.txt" -o /dev/null -H 'Origin: app://localhost' "$payload" || fail "no payload"
grep -qi '^access-control-allow-origin: app://localhost' "$WORK/cors-app.txt" || fail "no CORS for the app: $(cat "$WORK/cors-app.txt")"
curl -sf -D "$WORK/cors-other.txt" -o /dev/null -H 'Origin: https://elsewhere.example' "$payload" || fail "no payload"
! grep -qi '^access-control-allow-origin' "$WORK/cors-other.txt" || fail "CORS for another origin: $(cat "$WORK/cors-other.txt")"

LUMOREL_CONFIG=$(jq -nc --arg base "$SERVER_URL" '{autoUpdate: false, allowPreview: true, osLogging: false,
  updateUrl: "\($base)/updates", statsUrl: "", channelUrl: "\($base)/channel_self", appReadyTimeout: 5000}')
make_package preview_private
printf 'window.plan = {payloadUrl: "%s"};\n' "$payload" > "$PACKAGE/public/plan.js"

report() { sed -n 's/^report //p' "$RESULTS" | jq -c "select($1)"; }
green() { [ "$(screen_share "$1" '#00ff00')" -ge 200 ] || fail "$1 is not on screen"; }

start_shell
wait_for "$RESULTS" '"step":"updated"' 90
sleep 1
green preview-1
[ "$(send_to_shell --send url privtest://continue)" = 0 ] || fail "--send url failed"
wait_for "$RESULTS" '"step":"ready-for-link"' 60

echo preview-2 > "$WORK/releases/testers/CURRENT"
link="ovelo://preview/channel?name=Testers+link&payloadUrl=$(jq -rn --arg u "$payload" '$u | @uri')"
[ "$(send_to_shell --send url "$link")" = 0 ] || fail "--send url failed"
wait_for "$RESULTS" '"step":"linked"' 90
sleep 1
green preview-2

refute_line '"step":"error"'
report '.step == "fetched"' | jq -e '.status == 200 and .version == "preview-1"' > /dev/null ||
  fail "the page could not read the payload: $(report '.step == "fetched"')"
report '.step == "get-latest"' | jq -e '.refusal | test("private")' > /dev/null ||
  fail "the private channel was not refused by the update check: $(report '.step == "get-latest"')"
report '.step == "checked"' | jq -e '.latest == "preview-1" and .upToDate == false and .updated == false and .preview == null' \
  > /dev/null || fail "checkPreviewUpdate without an id: $(report '.step == "checked"')"
report '.step == "updated"' | jq -e --arg p "$payload" '.ids == 1 and .current.version == "preview-1"
  and .current.name == "Testers" and .current.payloadUrl == $p' > /dev/null ||
  fail "updatePreview without an id: $(report '.step == "updated"')"
report '.step == "linked"' | jq -e --arg p "$payload" '.current.version == "preview-2" and .current.name == "Testers link"
  and .current.source == "link" and .current.payloadUrl == $p and .ids == 2' > /dev/null ||
  fail "the preview link: $(report '.step == "linked"')"
pages=$(report '.step == "page"' | jq -r .release | paste -sd' ')
[ "$pages" = "builtin preview-1 builtin preview-2" ] || fail "pages shown: $pages"
echo "PASS"
