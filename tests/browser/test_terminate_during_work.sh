#!/usr/bin/env bash
# Terminating the shell while a plug-in thread waits on the network ends the process promptly and
# cleanly: the transfer is cancelled and the plug-in's background work drains before the plug-in is
# destroyed. Once during a download the page started, once during the launch's update check; the
# server holds every answer back for longer than the shell may take to exit. Under AddressSanitizer
# a thread running on into the destroyed plug-in would end the process with a report instead.
source "$(dirname "$0")/lib.sh"

HOLD_MS=15000
mkdir -p "$WORK/dist"
cp -r "$BROWSER_DIR/pages/plain" "$WORK/dist/slow"
"$BUNDLE_TOOL" pack "$WORK/dist/slow" --version slow -o "$WORK/releases/slow" > /dev/null || fail "pack"
start_update_server "$WORK/releases" --delay "$HOLD_MS"

# terminate_while <shell log line that shows the work has started>
terminate_while() {
  wait_for "$WORK/shell.out" "$1" 60
  sleep 1  # the worker is now inside the transfer, which the server holds
  local status started=$SECONDS
  status=$(send_to_shell --send terminate)
  [ "$status" = 0 ] || fail "--send terminate exited $status: $(cat "$WORK/send.out")"
  wait_exit 10
  [ "$EXIT_STATUS" = 0 ] || fail "the shell exited with status $EXIT_STATUS"
  [ $((SECONDS - started)) -lt 10 ] || fail "the shell took $((SECONDS - started)) s to end"
  if grep -qE "AddressSanitizer|runtime error:" "$SHELL_LOG"; then fail "sanitizer report at termination"; fi
}

# During a download started from the page (statistics off: they would go to the same server).
LUMOREL_CONFIG='{"autoUpdate":false,"statsUrl":"","osLogging":false}'
make_package shutdown
echo "window.slowDownloadUrl = \"$SERVER_URL/files/slow/bundle.zip\";" > "$PACKAGE/public/plan.js"
start_shell
wait_for "$RESULTS" '"step":"download-called"' 60
terminate_while "Downloading $SERVER_URL/files/slow/bundle.zip"
refute_line '"step":"downloaded"'

# During the update check that the launch runs.
rm -rf "$PACKAGE"
: > "$WORK/shell.out"
LUMOREL_CONFIG="{\"autoUpdate\":true,\"updateUrl\":\"$SERVER_URL/updates\",\"statsUrl\":\"\",\"osLogging\":false}"
make_package shutdown
start_shell
terminate_while "Check for update via $SERVER_URL/updates"
echo "PASS"
