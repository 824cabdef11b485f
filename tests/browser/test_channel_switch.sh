#!/usr/bin/env bash
# The example app's channel buttons with the real shell, lumorel-bundle and lumorel-server: the page
# lists the service's channels, the device switches to "beta" with triggerAutoUpdate, and the beta
# release (published to that channel only) is downloaded, applied at once (autoUpdate "always"),
# confirmed and shown; the production channel keeps offering the builtin version all along.
source "$(dirname "$0")/lib.sh"
SOURCE_DIR="${LUMOREL_SOURCE_DIR:-$BROWSER_DIR/../..}"

BETA_VERSION=1.1.0-beta
BETA_ACCENT='#3a86ff'
V1_ACCENT='#f2cc8f'
RELEASES="$WORK/releases"

# publish <channel> <version> <release name> <accent> <channel to switch to from the page, or "">
publish() {
  local dist="$WORK/dist-$1-$2"
  cp -r "$SOURCE_DIR/examples/hello-app/public" "$dist"
  printf "window.helloRelease = { name: '%s', accent: '%s', confirmsStart: true, switchToChannel: '%s' };\n" \
    "$3" "$4" "$5" > "$dist/release.js"
  "$BUNDLE_TOOL" pack "$dist" --version "$2" -o "$RELEASES/$1/$2" > /dev/null || fail "lumorel-bundle pack $1 $2"
  echo "$2" > "$RELEASES/$1/CURRENT"
}

publish production 1.0.0 v1 "$V1_ACCENT" ""
publish beta "$BETA_VERSION" beta "$BETA_ACCENT" ""
# beta is not public: devices reach it only by choosing it.
cat > "$RELEASES/channels.json" << 'EOF'
{"default": "production", "channels": [
  {"name": "production", "public": true, "allow_self_set": true},
  {"name": "beta", "public": false, "allow_self_set": true}]}
EOF
start_update_server "$RELEASES"

# The package: the example app as shipped (v1 built in), its page told to press the "beta" button.
mkdir -p "$PACKAGE"
cp -r "$SOURCE_DIR/examples/hello-app/public" "$PACKAGE/public"
printf "window.helloRelease = { name: 'v1', accent: '%s', confirmsStart: true, switchToChannel: 'beta' };\n" \
  "$V1_ACCENT" > "$PACKAGE/public/release.js"
jq --arg id "$APP_ID" '.identifier = $id' "$SOURCE_DIR/examples/hello-app/app.json" > "$PACKAGE/app.json"
jq --arg id "$APP_ID" --arg url "$SERVER_URL" '.appId = $id | .plugins.Lumorel += {
    updateUrl: ($url + "/updates"), statsUrl: ($url + "/stats"), channelUrl: ($url + "/channel_self"),
    autoUpdate: "always", osLogging: false} | .plugins.Probe = {}' \
  "$SOURCE_DIR/examples/hello-app/app.config.json" > "$PACKAGE/app.config.json"

start_shell
# v1 lists the channels the service lets a device choose, and finds itself on the default.
wait_report '.kind == "channels" and .release == "v1"'
listed=$(reports -r 'select(.kind == "channels" and .release == "v1") | .channels | map("\(.name):\(.public):\(.allow_self_set)") | join(" ")')
[ "$listed" = "production:true:true beta:false:true" ] || fail "v1 listed the channels: $listed"
[ "$(reports -r 'select(.kind == "channels" and .release == "v1") | "\(.current.channel) \(.current.status)"')" = \
  "production default" ] || fail "v1 read its channel as: $(reports 'select(.kind == "channels") | .current')"

# It switches to beta; the check that follows brings the beta release, which the plug-in applies at once.
wait_report '.kind == "channelSet" and .channel == "beta" and .result.status == "ok" and .result.error == ""'
wait_report '.kind == "confirmed" and .release == "beta" and .bundle.version == "'"$BETA_VERSION"'"' 90
grep -qF "Calling autoupdater after channel change!" "$WORK/shell.out" || fail "the channel change started no update check"
# The beta page finds the device on beta, chosen by the device ("override").
wait_report '.kind == "channels" and .release == "beta" and .current.channel == "beta" and .current.status == "override"'
refute_line '"kind":"channelError"'
refute_line '"name":"downloadFailed"'

inspect > "$WORK/inspect.json" || fail "--inspect failed"
jq -e --arg v "$BETA_VERSION" '.pointers.current as $c | any(.bundles[]; .id == $c and .version == $v and .status == "success")' \
  "$WORK/inspect.json" > /dev/null || fail "the current bundle is not beta: $(jq -c '.pointers, [.bundles[] | {version, status}]' "$WORK/inspect.json")"
# The service kept the device's choice.
[ "$(sqlite3 "$WORK/server.sqlite" "SELECT channel FROM channel_choices")" = beta ] ||
  fail "the server's channel choices: $(sqlite3 "$WORK/server.sqlite" "SELECT * FROM channel_choices")"

# The screen shows the beta page: its accent (the band at the top, the pressed "beta" button, the
# release name) is there and v1's is gone.
sleep 0.5
beta_share=$(screen_share 01-beta-shown "$BETA_ACCENT")
v1_share=$(screen_share 02-beta-shown "$V1_ACCENT")
[ "$beta_share" -ge 5 ] || fail "the beta accent covers only $beta_share per mille of the screen"
[ "$v1_share" -eq 0 ] || fail "v1's accent still covers $v1_share per mille of the screen"
echo "PASS"
