#!/usr/bin/env bash
# Control commands from a second invocation reach the plug-ins' observers: background once per stay
# in the background, foreground, memory warning; terminate and SIGTERM end the shell cleanly after
# will-terminate. --send without a running instance fails and starts nothing.
source "$(dirname "$0")/lib.sh"

make_package plain

status=$(send_to_shell --send background)
[ "$status" = 1 ] || fail "--send with no running instance exited with $status, not 1"
grep -qF "no running instance of $APP_ID" "$WORK/send.out" || fail "no explanation for the refused --send"

start_shell
wait_for "$RESULTS" '"step":"page-ready"'

[ "$(send_to_shell --send background)" = 0 ] || fail "--send background failed"
wait_for "$RESULTS" 'event did-enter-background {}' 30
[ "$(send_to_shell --send background)" = 0 ] || fail "second --send background failed"
[ "$(send_to_shell --send foreground)" = 0 ] || fail "--send foreground failed"
wait_for "$RESULTS" 'event will-enter-foreground {}' 30
[ "$(count_lines 'event did-enter-background')" = 1 ] || fail "background delivered twice without a foreground between"

[ "$(send_to_shell --send memory-warning)" = 0 ] || fail "--send memory-warning failed"
wait_for "$RESULTS" 'event memory-warning {}' 30

[ "$(send_to_shell --send terminate)" = 0 ] || fail "--send terminate failed"
wait_exit 30
[ "$EXIT_STATUS" = 0 ] || fail "terminate ended the shell with status $EXIT_STATUS"
expect_line 'event will-terminate {}'

# SIGTERM takes the same road.
: > "$RESULTS"
start_shell
wait_for "$RESULTS" '"step":"page-ready"'
kill -TERM "$SHELL_PID"
wait_exit 30
[ "$EXIT_STATUS" = 0 ] || fail "SIGTERM ended the shell with status $EXIT_STATUS"
expect_line 'event will-terminate {}'
echo "PASS"
