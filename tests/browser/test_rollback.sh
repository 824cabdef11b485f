#!/usr/bin/env bash
# App readiness in the real shell. Three bundles are staged with --install from lumorel-server; the
# pages select them with Lumorel.set: alpha confirms its start, bravo never does and is rolled back
# after appReadyTimeout to alpha (whose page is shown again) and its files are deleted; then charlie
# confirms, keeps its bundle, and with autoDeletePrevious the previous confirmed bundle (alpha) is deleted.
source "$(dirname "$0")/lib.sh"

TIMEOUT_MS=2000
LUMOREL_CONFIG="{\"autoUpdate\":false,\"appReadyTimeout\":$TIMEOUT_MS,\"autoDeletePrevious\":true,\"autoDeleteFailed\":true,\"osLogging\":false}"
make_package rollback

# Each bundle is the same page under another name; bravo's never calls notifyAppReady.
for name in alpha bravo charlie; do
  dist="$WORK/dist/$name"
  mkdir -p "$(dirname "$dist")"
  cp -r "$BROWSER_DIR/pages/rollback" "$dist"
  sed -i "s|<h1>builtin</h1>|<h1>$name</h1>|" "$dist/index.html"
  [ "$name" != bravo ] || sed -i 's|data-confirm="yes"|data-confirm="no"|' "$dist/index.html"
  "$BUNDLE_TOOL" pack "$dist" --version "$name" -o "$WORK/releases/$name" > /dev/null || fail "pack $name"
done
start_update_server "$WORK/releases"

plan="{"
for name in alpha bravo charlie; do
  checksum=$(jq -r .checksum "$WORK/releases/$name/release.json")
  "$LUMOREL_SHELL" --app "$PACKAGE" --container "$WORK/container" --install "$SERVER_URL/files/$name/bundle.zip" \
    --version "$name" --checksum "$checksum" > "$WORK/install-$name.json" 2>> "$WORK/install.log" ||
    fail "--install $name: $(cat "$WORK/install.log")"
  plan+="\"$name\":$(jq .id "$WORK/install-$name.json"),"
done
echo "window.rollbackPlan = ${plan%,}};" > "$PACKAGE/public/plan.js"
id_of() { jq -r .id "$WORK/install-$1.json"; }

# --install exits without filling the file cache: each staged bundle is written down for the app.
inspect > "$WORK/inspect-staged.json" || fail "--inspect failed"
staged=$(jq -c '.deltaCachePopulationIds | sort' "$WORK/inspect-staged.json")
expected=$(printf '%s\n' "$(id_of alpha)" "$(id_of bravo)" "$(id_of charlie)" | jq -R . | jq -sc 'sort')
[ "$staged" = "$expected" ] || fail "bundles waiting for the file cache after --install: $staged, expected $expected"

start_shell
wait_for "$RESULTS" '"step":"confirmed","bundle":"charlie"' 90

# The pages in the order they were shown, each reporting the heading its served files carry.
pages=$(sed -n 's/^report //p' "$RESULTS" | jq -r 'select(.step == "page") | .text' | paste -sd' ')
[ "$pages" = "builtin alpha bravo alpha charlie" ] || fail "pages shown: $pages"

report_at() { sed -n 's/^report //p' "$RESULTS" | jq -s "[.[] | select($1)][$2].at"; }
# The rollback waited for the time-out: bravo's page loaded, then alpha's page came back no sooner
# than the time-out minus the time bravo's page took to load (the timer starts at the reload).
shown=$(report_at '.step == "page" and .page == "bravo"' 0)
back=$(report_at '.step == "page" and .page == "alpha"' 1)
[ $((back - shown)) -ge $((TIMEOUT_MS - 1000)) ] || fail "alpha came back $((back - shown)) ms after bravo's page loaded"
expect_line '"step":"failed-update","bundle":"bravo","page":"alpha"'
expect_line '"step":"event","event":"updateFailed","bundle":"bravo","page":"bravo"'
# Whichever page heard them (the old page hears "set" when it still listens), in this order:
events=$(sed -n 's/^report //p' "$RESULTS" | jq -r 'select(.step == "event") | "\(.event):\(.bundle)"' | paste -sd' ')
[ "$events" = "set:alpha set:bravo updateFailed:bravo set:alpha set:charlie" ] || fail "events heard: $events"
refute_line '"step":"confirmed","bundle":"bravo"'
refute_line '"step":"error"'

expect_shell_log() { grep -qF -- "$1" "$WORK/shell.out" || fail "the plug-in did not log: $1"; }
expect_shell_log "Wait for $TIMEOUT_MS ms, then check for notifyAppReady"
expect_shell_log "notifyAppReady was not called, roll back current bundle: "
expect_shell_log "Resetting to: "
expect_shell_log "Deleting failing bundle: "

# Charlie stays; alpha, the confirmed bundle it replaced, is deleted; bravo's files are deleted and
# its record kept as "deleted" (autoDeleteFailed). Deletion runs in the background: wait for it.
final_state='
  ([.bundles[] | select(.id == $a and .folderExists)] == [])
  and any(.bundles[]; .id == $b and .status == "deleted" and (.folderExists | not))'
deadline=$((SECONDS + 30))
until inspect > "$WORK/inspect.json" &&
  jq -e --arg a "$(id_of alpha)" --arg b "$(id_of bravo)" "$final_state" "$WORK/inspect.json" > /dev/null; do
  [ $SECONDS -lt $deadline ] || fail "alpha or bravo were not deleted as expected: $(cat "$WORK/inspect.json")"
  sleep 0.5
done
jq -e --arg c "$(id_of charlie)" '.pointers.current == $c and .pointers.fallback == $c
  and any(.bundles[]; .id == $c and .status == "success" and .hasIndexHtml)' "$WORK/inspect.json" > /dev/null ||
  fail "charlie is not the current confirmed bundle: $(cat "$WORK/inspect.json")"
# The app's start took up the populations --install left: none is waiting, and charlie's page (which
# the builtin bundle does not hold) is in the cache under its hash.
jq -e '.deltaCachePopulationIds == []' "$WORK/inspect.json" > /dev/null ||
  fail "bundles still waiting for the file cache: $(jq -c .deltaCachePopulationIds "$WORK/inspect.json")"
cached="$WORK/container/Library/Caches/ovelo_downloads/$(sha256sum "$WORK/dist/charlie/index.html" | cut -c1-64)_index.html"
cmp -s "$cached" "$WORK/dist/charlie/index.html" || fail "charlie's index.html is not in the file cache: $cached"
echo "PASS"
