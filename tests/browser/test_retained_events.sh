#!/usr/bin/env bash
# A retained event sent while nobody listens reaches the first listener registered later (only the
# latest one, only once); a plain event is not kept; a removed listener hears nothing more.
source "$(dirname "$0")/lib.sh"

make_package events
start_shell
wait_for "$RESULTS" '"step":"events"'
expect_line 'report {"step":"events","seen":["first kept 2","plain 2","second kept 3"]}'
echo "PASS"
