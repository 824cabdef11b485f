#!/usr/bin/env bash
# With --verbose, what the page writes to its console and its uncaught errors reach the shell's log
# with their level and source line, so a blank page can be diagnosed without an inspector.
source "$(dirname "$0")/lib.sh"

make_package console
start_shell
wait_for "$RESULTS" '"step":"page-ready"'
wait_for "$SHELL_LOG" 'page threw' 30
grep -qF 'lumorel-shell: info: Page console (app://localhost/:5): page says log 42' "$SHELL_LOG" ||
  fail "console.log did not reach the log"
grep -qF 'lumorel-shell: warn: Page console (app://localhost/:6): page says warn {"n":1}' "$SHELL_LOG" ||
  fail "console.warn did not reach the log"
grep -qF 'lumorel-shell: error: Page console (app://localhost/:8): page says error' "$SHELL_LOG" ||
  fail "console.error did not reach the log with the line it was written on"
grep -qE 'lumorel-shell: error: Page console \(app://localhost/:12\): (Uncaught )?Error: page threw' "$SHELL_LOG" ||
  fail "the uncaught error did not reach the log"

# Without --verbose the page's console stays in the page. The probe's report travels the same
# channel after the console lines, so once it is in, any forwarded line would be too.
[ "$(send_to_shell --send terminate)" = 0 ] || fail "could not end the first run"
wait_exit 30
: > "$RESULTS"
"$LUMOREL_SHELL" --app "$PACKAGE" "${CONTAINER_ARGS[@]}" --test-probe "$RESULTS" > "$WORK/shell.out" 2> "$WORK/quiet.log" &
SHELL_PID=$!
wait_for "$RESULTS" '"step":"page-ready"'
if grep -qF 'Page console' "$WORK/quiet.log"; then fail "console lines were logged without --verbose: $(cat "$WORK/quiet.log")"; fi
echo "PASS"
