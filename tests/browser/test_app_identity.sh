#!/usr/bin/env bash
# The window, --inspect and --install run on one identity. With an app id that is not a valid
# GApplication id and no --container, a bundle staged with --install is the one --inspect lists and
# the one the window serves when the page selects it. An app id that could name a folder outside the
# data home is refused by each entry point before anything is written.
source "$(dirname "$0")/lib.sh"

export XDG_DATA_HOME="$WORK/data/home"
APP_ID="hellot$$"
CONTAINER_ARGS=()
LUMOREL_CONFIG='{"autoUpdate":false,"osLogging":false}'
make_package identity

dist="$WORK/dist/staged"
mkdir -p "$WORK/dist"
cp -r "$BROWSER_DIR/pages/identity" "$dist"
sed -i 's|<h1>builtin</h1>|<h1>staged</h1>|' "$dist/index.html"
"$BUNDLE_TOOL" pack "$dist" --version staged -o "$WORK/releases/staged" > /dev/null || fail "pack"
start_update_server "$WORK/releases"
bundle_url="$SERVER_URL/files/staged/bundle.zip"

"$LUMOREL_SHELL" --app "$PACKAGE" --install "$bundle_url" --version staged \
  --checksum "$(jq -r .checksum "$WORK/releases/staged/release.json")" > "$WORK/install.json" 2> "$WORK/install.log" ||
  fail "--install: $(cat "$WORK/install.log")"
staged_id=$(jq -r .id "$WORK/install.json")
[ -d "$XDG_DATA_HOME/$APP_ID/Library" ] || fail "--install did not use \$XDG_DATA_HOME/$APP_ID: $(ls -R "$WORK/data")"

inspect > "$WORK/inspect.json" || fail "--inspect failed"
jq -e --arg id "$staged_id" 'any(.bundles[]; .id == $id and .status == "pending" and .hasIndexHtml)' \
  "$WORK/inspect.json" > /dev/null || fail "--inspect does not list the staged bundle: $(cat "$WORK/inspect.json")"

echo "window.stagedBundleId = \"$staged_id\";" > "$PACKAGE/public/plan.js"
start_shell
wait_for "$RESULTS" '"step":"confirmed","page":"staged"' 60
refute_line '"step":"error"'
inspect > "$WORK/inspect.json"
jq -e --arg id "$staged_id" '.pointers.current == $id' "$WORK/inspect.json" > /dev/null ||
  fail "the window did not keep the staged bundle: $(cat "$WORK/inspect.json")"
status=$(send_to_shell --send terminate)
[ "$status" = 0 ] || fail "--send terminate exited $status: $(cat "$WORK/send.out")"
wait_exit 30

# An app id that climbs out of the data home: each entry point refuses it and writes nothing.
jq '.appId = "../../escape"' "$PACKAGE/app.config.json" > "$WORK/config.json" && mv "$WORK/config.json" "$PACKAGE/app.config.json"
refusal="appId cannot be used"
expect_refusal() {
  local what="$1"; shift
  local status=0
  timeout 60 "$LUMOREL_SHELL" --app "$PACKAGE" "$@" > "$WORK/refused.out" 2> "$WORK/refused.err" || status=$?
  [ "$status" = 1 ] || fail "$what with an unsafe app id exited $status: $(cat "$WORK/refused.err")"
  grep -qF "$refusal" "$WORK/refused.err" || fail "$what did not explain the refusal: $(cat "$WORK/refused.err")"
}
expect_refusal "--inspect" --inspect
expect_refusal "--install" --install "$bundle_url" --version staged
expect_refusal "the window" --test-probe "$RESULTS"
[ ! -e "$WORK/escape" ] || fail "a container was made outside the data home: $(ls -R "$WORK/escape")"
echo "PASS"
