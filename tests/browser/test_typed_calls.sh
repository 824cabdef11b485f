#!/usr/bin/env bash
# The calls of tests/types/page_calls.ts, which type-check against web/lumorel.d.ts, run in the
# shell and get the answers their declarations promise: nothing (undefined) where there is nothing.
source "$(dirname "$0")/lib.sh"

TSC="$LUMOREL_SOURCE_DIR/tests/types/node_modules/.bin/tsc"
[ -x "$TSC" ] || fail "the pinned TypeScript is missing: run scripts/setup"
make_package types
"$TSC" --strict --exactOptionalPropertyTypes --target es2020 --module es2020 --lib es2020,dom --outDir "$PACKAGE/public" \
  "$LUMOREL_SOURCE_DIR/tests/types/page_calls.ts" > "$WORK/tsc.out" 2>&1 || fail "tsc: $(cat "$WORK/tsc.out")"
[ -f "$PACKAGE/public/page_calls.js" ] || fail "tsc wrote no page_calls.js: $(find "$PACKAGE/public")"
start_shell 'myapp://typed'
wait_for "$RESULTS" '"step":"typed-calls"'
# With no failed update and no next bundle, both resolve undefined, as declared.
grep -qF -e 'report {"step":"typed-calls","outcome":{"resolved":{"failedUpdate":"none","nextBundle":"none","currentId":"builtin","launchUrl":"myapp://typed","listening":true}}}' \
  "$RESULTS" || fail "the typed calls got other answers than declared"
echo "PASS"
