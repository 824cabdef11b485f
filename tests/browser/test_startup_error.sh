#!/usr/bin/env bash
# A plug-in that stops its start-up on a configuration error is reported in the log (and in the
# window); the web app still loads, and calls to that plug-in are rejected with the reason.
source "$(dirname "$0")/lib.sh"

PROBE_CONFIG='{"startupError":"needs \"key\""}'
make_package stopped
start_shell
wait_for "$SHELL_LOG" 'lumorel-shell: error: Plug-in Probe stopped its start-up: needs "key"'
wait_for "$SHELL_LOG" 'Page loaded'
wait_for "$SHELL_LOG" 'Call SplashScreen.show' 30
if grep -qF 'Call SplashScreen.hide' "$SHELL_LOG"; then fail "a call to the stopped plug-in resolved"; fi
if grep -qF 'Call Probe.echo' "$SHELL_LOG"; then fail "a call reached the stopped plug-in"; fi
expect_line 'stopped needs "key"'
refute_line 'loaded launch-url'
echo "PASS"
