#!/usr/bin/env bash
# The first invocation keeps its URL as the launch URL; a second invocation with a URL hands it to
# the running instance (as the open-URL notification) and exits; so does --send url.
source "$(dirname "$0")/lib.sh"

make_package plain
start_shell 'ovelo://preview/launch?first=1'
wait_for "$RESULTS" '"step":"page-ready"'
expect_line 'loaded launch-url ovelo://preview/launch?first=1'

status=$(send_to_shell 'ovelo://preview/bundle?x=1')
[ "$status" = 0 ] || fail "second invocation exited with $status"
wait_for "$RESULTS" 'event open-url {"url":"ovelo://preview/bundle?x=1"}' 30

status=$(send_to_shell --send url 'ovelo://preview/channel/beta')
[ "$status" = 0 ] || fail "--send url exited with $status"
wait_for "$RESULTS" 'event open-url {"url":"ovelo://preview/channel/beta"}' 30

# The launch URL is not delivered a second time as an opened URL, and each URL arrives once.
refute_line 'event open-url {"url":"ovelo://preview/launch?first=1"}'
[ "$(count_lines 'event open-url')" = 2 ] || fail "expected exactly two open-url notifications"
kill -0 "$SHELL_PID" || fail "the first instance did not keep running"
echo "PASS"
