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
# The log names the link without its query: a token in a deep link stays out of it.
shell_text | grep -qF 'Open URL ovelo://preview/bundle' || fail "the opened URL is not logged"
if shell_text | grep -F 'Open URL' | grep -qF 'x=1'; then fail "the log shows an opened URL's query"; fi
echo "PASS"
