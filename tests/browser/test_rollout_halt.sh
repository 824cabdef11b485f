#!/usr/bin/env bash
# A staged rollout and its automatic halt with the real shell, lumorel-bundle publish and
# lumorel-server's administration API: v2 published to 0 % is not offered to the device; raised to
# just above the device's bucket it is downloaded, applied and confirmed; then other devices report
# failures past the channel's threshold, the statistics batch halts the rollout, and (the channel
# revoking on a halt) the device is sent back to its builtin bundle at its next check.
source "$(dirname "$0")/lib.sh"
SOURCE_DIR="${LUMOREL_SOURCE_DIR:-$BROWSER_DIR/../..}"

V1_ACCENT='#f2cc8f'
V2_ACCENT='#e63946'
mkdir -p "$WORK/releases/production"
token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf 'browser:%s\n' "$token" > "$WORK/admin-tokens"
chmod 600 "$WORK/admin-tokens"
printf '%s\n' "$token" > "$WORK/token"
start_update_server "$WORK/releases" --admin-tokens "$WORK/admin-tokens"
admin() { "$BUNDLE_TOOL" "$@" --server "$SERVER_URL" --token-file "$WORK/token"; }

mkdir -p "$PACKAGE"
cp -r "$SOURCE_DIR/examples/hello-app/public" "$PACKAGE/public"
printf "window.helloRelease = { name: 'v1', accent: '%s', confirmsStart: true };\n" "$V1_ACCENT" > "$PACKAGE/public/release.js"
jq --arg id "$APP_ID" '.identifier = $id' "$SOURCE_DIR/examples/hello-app/app.json" > "$PACKAGE/app.json"
jq --arg id "$APP_ID" --arg url "$SERVER_URL" '.appId = $id | .plugins.Lumorel += {
    updateUrl: ($url + "/updates"), statsUrl: ($url + "/stats"), channelUrl: ($url + "/channel_self"),
    autoUpdate: "always", osLogging: false} | .plugins.Probe = {}' \
  "$SOURCE_DIR/examples/hello-app/app.config.json" > "$PACKAGE/app.config.json"

# v2, built beside its package.json: publish reads the version from there.
mkdir -p "$WORK/v2"
cp -r "$SOURCE_DIR/examples/hello-app/public" "$WORK/v2/dist"
printf "window.helloRelease = { name: 'v2', accent: '%s', confirmsStart: true };\n" "$V2_ACCENT" > "$WORK/v2/dist/release.js"
echo '{"name": "hello", "version": "2.0.0"}' > "$WORK/v2/package.json"
admin channels change production --halt-failure-rate 20 --halt-min-devices 3 --revoke-on-halt true > /dev/null ||
  fail "channels change"
admin publish "$WORK/v2/dist" --channel production --rollout 0 > "$WORK/publish.out" || fail "publish: $(cat "$WORK/publish.out")"
grep -qF "published 2.0.0 on production (rollout 0 %)" "$WORK/publish.out" || fail "publish said: $(cat "$WORK/publish.out")"

stop_shell() { kill -TERM "$SHELL_PID"; wait_exit 30; }
# checks_answered <n>: the server has answered n update checks
checks_answered() {
  local deadline=$((SECONDS + 60))
  until [ "$(grep -c 'POST /updates -> 200' "$WORK/server.log")" -ge "$1" ]; do
    [ $SECONDS -lt $deadline ] || fail "the server answered fewer than $1 update checks"
    sleep 0.2
  done
}

# Out of the rollout (0 %), the device stays on v1; its statistics name its device id.
start_shell
wait_report '.kind == "page" and .release == "v1"'
checks_answered 1
deadline=$((SECONDS + 60))
until device=$(sqlite3 "$WORK/server.sqlite" "SELECT device_id FROM stats WHERE device_id <> '' LIMIT 1") && [ -n "$device" ]; do
  [ $SECONDS -lt $deadline ] || fail "the device sent no statistics"
  sleep 0.5
done
stop_shell
refute_line '"release":"v2"'

# The device's bucket, as the server computes it: the rollout that just takes it in.
bucket=$(python3 -c 'import hashlib,sys; print(int.from_bytes(hashlib.sha256(("2.0.0\n" + sys.argv[1]).encode()).digest()[:8], "big") % 10000)' "$device")
if [ "$bucket" -gt 0 ]; then
  admin rollout --channel production --percent "$(printf '%d.%02d' $((bucket / 100)) $((bucket % 100)))" > /dev/null || fail "rollout below"
  start_shell
  checks_answered 2
  sleep 2
  stop_shell
  refute_line '"release":"v2"'
fi
admin rollout --channel production --percent "$(printf '%d.%02d' $(((bucket + 1) / 100)) $(((bucket + 1) % 100)))" > /dev/null ||
  fail "rollout above"
start_shell
wait_report '.kind == "confirmed" and .release == "v2" and .bundle.version == "2.0.0"' 90
stop_shell

# Three other devices install v2 and two of them roll back: the batch halts the rollout.
event() { printf '{"app_id":"%s","device_id":"%s","action":"%s","version_name":"%s","old_version_name":"%s","platform":"linux"}' "$APP_ID" "$@"; }
batch="[$(event other-1 set 2.0.0 builtin),$(event other-2 set 2.0.0 builtin),$(event other-3 set 2.0.0 builtin),$(event other-1 update_fail 2.0.0 ''),$(event other-2 reset builtin 2.0.0)]"
[ "$(curl -s -X POST -H 'Content-Type: application/json' --data "$batch" "$SERVER_URL/stats")" = '{"status":"ok"}' ] ||
  fail "the statistics batch was refused"
admin releases --channel production > "$WORK/releases.out"
grep -qE '^2\.0\.0 +halted' "$WORK/releases.out" || fail "not halted: $(cat "$WORK/releases.out")"
# The figures: the two that failed among the three others, and the device itself once its own "set"
# has reached the server (its statistics go out in the background).
grep -qE 'halted: 2 of [34] devices failed \((66.67|50) %, threshold 20 % over 3 devices\)' "$WORK/releases.out" ||
  fail "halt figures: $(cat "$WORK/releases.out")"

# At its next start the device is sent back to the bundle built into the app.
: > "$RESULTS"
start_shell
wait_report '.kind == "page" and .release == "v1"' 90
inspect > "$WORK/inspect.json" || fail "--inspect failed"
jq -e '.pointers.current == "builtin"' "$WORK/inspect.json" > /dev/null ||
  fail "the device is not back on builtin: $(jq -c .pointers "$WORK/inspect.json")"
admin audit > "$WORK/audit.out"
grep -qF '(automatic halt)  halt  production/2.0.0' "$WORK/audit.out" || fail "audit: $(cat "$WORK/audit.out")"
echo "PASS"
