#!/usr/bin/env bash
# The web developer's kit end to end: a Vite + TypeScript app (tests/web_kit/vite-app, installed by
# scripts/setup from its lock file) takes the packed kit, type-checks under tsc --strict, and
# `vite build` writes the app package and a signed release with the version of its package.json. The
# real shell runs the package against lumorel-server: the release is installed and confirmed through
# the kit's helpers, and the launch URL reaches the page once although the page reloads into the new
# bundle. Then `vite dev` prints the command that opens the shell on the dev server, and that command
# works; and the same build runs in headless Chromium, where every accessor answers undefined.
source "$(dirname "$0")/lib.sh"
SOURCE_DIR="${LUMOREL_SOURCE_DIR:-$BROWSER_DIR/../..}"
APP_SOURCE="$SOURCE_DIR/tests/web_kit/vite-app"
[ -d "$APP_SOURCE/node_modules/vite" ] || fail "the test app's packages are missing: run scripts/setup"
KIT=$(ls "$LUMOREL_BINARY_DIR"/web-kit/lumorel-kit-*.tgz 2> /dev/null | head -1)
[ -n "$KIT" ] || fail "the packed kit is missing from $LUMOREL_BINARY_DIR/web-kit (build the tree)"

# A fresh copy of the app, the kit installed from its tarball with nothing fetched.
APP="$WORK/app"
mkdir -p "$APP"
(cd "$APP_SOURCE" && tar --exclude=./app-package --exclude=./dist -cf - .) | (cd "$APP" && tar -xf -)
(cd "$APP" && npm install --offline --no-audit --no-fund --no-save "$KIT" > "$WORK/npm.log" 2>&1) ||
  fail "npm could not install the kit offline: $(cat "$WORK/npm.log")"
(cd "$APP" && node_modules/.bin/tsc --noEmit -p . > "$WORK/tsc.log" 2>&1) || fail "tsc --strict: $(cat "$WORK/tsc.log")"

"$BUNDLE_TOOL" keygen -o "$WORK/keys" --name kit > /dev/null || fail "lumorel-bundle keygen"
RELEASES="$WORK/releases"
mkdir -p "$RELEASES/production"
printf 'kit-test:%s\n' "$(openssl rand -hex 24)" > "$WORK/admin-tokens"
chmod 600 "$WORK/admin-tokens"
cut -d: -f2 "$WORK/admin-tokens" > "$WORK/token"
chmod 600 "$WORK/token"
start_update_server "$RELEASES" --admin-tokens "$WORK/admin-tokens"
export KIT_SERVER="$SERVER_URL" KIT_APP_ID="$APP_ID" KIT_PUBLIC_KEY="$WORK/keys/kit.public.pem"
export LUMOREL_BUNDLE="$BUNDLE_TOOL"

# vite_build <version> <release name> [release folder]
vite_build() {
  sed -i "s/\"version\": \"[^\"]*\"/\"version\": \"$1\"/" "$APP/package.json"
  printf "// The test rewrites this line for each release it builds.\nexport const RELEASE = '%s';\n" "$2" > "$APP/src/release.ts"
  (cd "$APP" && KIT_RELEASE_OUT="${3:-}" KIT_PRIVATE_KEY="$WORK/keys/kit.private.pem" \
    node_modules/.bin/vite build > "$WORK/build-$1.log" 2>&1) || fail "vite build $1: $(cat "$WORK/build-$1.log")"
}

vite_build 1.4.0 one
BUILT="$APP/app-package"
[ "$(jq -r .versionName "$BUILT/app.json")" = 1.4.0 ] || fail "app.json: $(cat "$BUILT/app.json")"
[ "$(jq -r .identifier "$BUILT/app.json")" = "$APP_ID" ] || fail "app.json has no identifier: $(cat "$BUILT/app.json")"
[ "$(jq -r .plugins.Lumorel.publicKey "$BUILT/app.config.json")" = "$(cat "$WORK/keys/kit.public.pem")" ] ||
  fail "the public key did not reach app.config.json"
[ -f "$BUILT/public/index.html" ] || fail "public/ does not hold the build"
if grep -rlq 'PRIVATE KEY' "$BUILT"; then fail "a private key reached the app package"; fi
if jq -e '.server' "$BUILT/app.config.json" > /dev/null; then fail "the shipped configuration names a dev server"; fi
cp -r "$BUILT" "$PACKAGE"   # the package the device ships with: release "one", version 1.4.0

# First packed only, then published: the version is typed once, in package.json.
vite_build 1.5.0 two "$WORK/packed/1.5.0"
[ -f "$WORK/packed/1.5.0/release.json" ] || fail "vite build did not pack the release: $(cat "$WORK/build-1.5.0.log")"
[ "$(jq -r .version "$WORK/packed/1.5.0/release.json")" = 1.5.0 ] ||
  fail "the release's version is not package.json's: $(cat "$WORK/packed/1.5.0/release.json")"
"$BUNDLE_TOOL" verify --public-key "$WORK/keys/kit.public.pem" --release "$WORK/packed/1.5.0" > /dev/null ||
  fail "the packed release does not verify with the public key"
KIT_TOKEN_FILE="$WORK/token" vite_build 1.5.0 two "$WORK/packed/1.5.0"
grep -qF 'release 1.5.0 published to production' "$WORK/build-1.5.0.log" || fail "vite build did not publish: $(cat "$WORK/build-1.5.0.log")"
if grep -qF "$(cat "$WORK/token")" "$WORK/build-1.5.0.log" "$WORK/server.log"; then fail "the token reached a log"; fi

# The device: release one starts and routes the launch URL; the launch check downloads two, which is
# installed when the app goes to the background (autoUpdate true); the page reloads into it, confirms
# it, and does not route the launch URL again.
start_shell 'kitapp://items/1'
wait_for "$RESULTS" '"step":"launch-url","release":"one","url":"kitapp://items/1"' 90
expect_line '"step":"objects","release":"one","lumorel":"object","secureStorage":"object","splash":"object","app":"object","inShell":true'
expect_line '"step":"ready","release":"one","confirmed":true'
deadline=$((SECONDS + 90))
until inspect | jq -e '[.bundles[]? | select(.version == "1.5.0" and .status == "pending")] | length == 1' > /dev/null; do
  [ $SECONDS -lt $deadline ] || fail "1.5.0 was not downloaded: $(inspect)"
  sleep 0.5
done
[ "$(send_to_shell --send background)" = 0 ] || fail "--send background failed: $(cat "$WORK/send.out")"
wait_for "$RESULTS" '"step":"ready","release":"two","confirmed":true' 60
[ "$(send_to_shell --send foreground)" = 0 ] || fail "--send foreground failed: $(cat "$WORK/send.out")"
expect_line '"step":"bundle","release":"two","version":"1.5.0","kept":"two"'
[ "$(count_lines '"step":"launch-url"')" = 1 ] || fail "the launch URL was routed $(count_lines '"step":"launch-url"') times"
[ "$(send_to_shell --send url 'kitapp://items/2')" = 0 ] || fail "--send url failed: $(cat "$WORK/send.out")"
wait_for "$RESULTS" '"step":"opened-url","release":"two","url":"kitapp://items/2"' 30
inspect > "$WORK/inspect.json"
jq -e '[.bundles[]? | select(.version == "1.5.0" and .status == "success")] | length == 1' "$WORK/inspect.json" > /dev/null ||
  fail "1.5.0 is not kept as confirmed: $(cat "$WORK/inspect.json")"
kill -TERM "$SHELL_PID"; wait_exit 30

# The dev loop: vite dev prints the command; the shell it names loads the dev server's page with the
# plug-in objects and without a second package.
DEV_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$APP" && exec node_modules/.bin/vite --host 127.0.0.1 --port "$DEV_PORT" --strictPort > "$WORK/dev.log" 2>&1) &
DEV_PID=$!
trap 'kill $DEV_PID 2>/dev/null || true; cleanup' EXIT
wait_for "$WORK/dev.log" '--dev-server' 60
COMMAND=$(grep -o 'lumorel-shell --app .* --dev-server [^ ]*' "$WORK/dev.log" | head -1)
[ "$COMMAND" = "lumorel-shell --app $BUILT --dev-server http://127.0.0.1:$DEV_PORT/" ] || fail "vite dev printed: $(cat "$WORK/dev.log")"
: > "$RESULTS"
PACKAGE="$BUILT"
start_shell --dev-server "http://127.0.0.1:$DEV_PORT/"
wait_for "$RESULTS" '"step":"ready"' 90
expect_line '"step":"objects","release":"two","lumorel":"object","secureStorage":"object","splash":"object","app":"object","inShell":true'
kill -TERM "$SHELL_PID"; wait_exit 30
status=0
timeout 30 "$LUMOREL_SHELL" --app "$BUILT" --dev-server http://192.0.2.1:5173/ > /dev/null 2> "$WORK/remote.err" || status=$?
[ "$status" = 2 ] && grep -qF 'is not on a loopback address' "$WORK/remote.err" ||
  fail "a dev server on another machine was not refused ($status): $(cat "$WORK/remote.err")"

# A plain browser: the same build, every accessor undefined, nothing confirmed, no error.
CHROMIUM=$(command -v chromium || true)
[ -n "$CHROMIUM" ] || fail "chromium is missing: run scripts/setup"
STATIC_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$STATIC_PORT" --bind 127.0.0.1 --directory "$APP/dist" > "$WORK/static.log" 2>&1 &
STATIC_PID=$!
trap 'kill $DEV_PID $STATIC_PID 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 50); do curl -fs "http://127.0.0.1:$STATIC_PORT/" > /dev/null && break; sleep 0.1; done
ROOT_FLAGS=()
[ "$(id -u)" = 0 ] && ROOT_FLAGS=(--no-sandbox)
timeout 60 "$CHROMIUM" --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$WORK/chromium" "${ROOT_FLAGS[@]}" \
  --virtual-time-budget=5000 --dump-dom "http://127.0.0.1:$STATIC_PORT/" > "$WORK/dom.html" 2> "$WORK/chromium.log" ||
  fail "chromium failed: $(tail -5 "$WORK/chromium.log")"
grep -qF '"objects":{"lumorel":"undefined","secureStorage":"undefined","splash":"undefined","app":"undefined","inShell":false}' "$WORK/dom.html" ||
  fail "in chromium the page saw: $(cat "$WORK/dom.html")"
grep -qF '"ready":{"confirmed":false}' "$WORK/dom.html" || fail "in chromium the page did not finish: $(cat "$WORK/dom.html")"
echo "PASS"
