#!/usr/bin/env bash
# SecureStorage on the real Secret Service: a page stores, reads, lists, removes and clears texts
# (through web/secure-storage.js and the plug-in), the texts outlive the shell, a second app id sees
# none of them, and no stored text reaches the shell's log.
source "$(dirname "$0")/lib.sh"

secret="correct-horse-$$-battery"
source "$(dirname "$0")/secure_storage_roles.sh"

make_package secure_storage
run_role writer
expect_line "{\"step\":\"read\",\"value\":[\"$secret\",\"Ada ✨\",\"\",null]}"
expect_line '{"step":"keys","value":["empty","name","token"]}'
expect_line '{"step":"removed","value":[true,false]}'
expect_line '{"step":"bad-key","value":"invalidData: The data is in an invalid format"}'
expect_line '{"step":"no-data","value":"invalidData: The data is in an invalid format"}'
expect_line '{"step":"no-key","value":"missingKey: Empty key"}'
expect_line '{"step":"nested-keys","value":["img"]}'
expect_line '{"step":"after-clear","value":[[],["img"],"cached"]}'
expect_line '{"step":"all-cleared","value":["other_key"]}'

# Another app id: another package, container and keychain service.
first_package="$PACKAGE" first_app="$APP_ID"
APP_ID="$first_app.other" PACKAGE="$WORK/package-other" CONTAINER_ARGS=(--container "$WORK/container-other")
make_package secure_storage
run_role otherApp
expect_line '{"step":"other-app","value":[null,[]]}'

APP_ID="$first_app" PACKAGE="$first_package" CONTAINER_ARGS=(--container "$WORK/container")
run_role again
expect_line "{\"step\":\"kept\",\"value\":\"$secret\"}"
expect_line '{"step":"emptied","value":[]}'

grep -q 'Call SecureStorage.internalSetItem' "$WORK/all-logs.txt" || fail "the verbose log shows no SecureStorage call"
if grep -qF "$secret" "$WORK/all-logs.txt"; then fail "a stored text reached the log"; fi
echo "PASS"
