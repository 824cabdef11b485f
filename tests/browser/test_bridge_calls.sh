#!/usr/bin/env bash
# A test page's calls reach a plug-in; promises resolve with the plug-in's result and reject with
# message, code and data; a call kept by the plug-in and answered from a worker thread resolves.
source "$(dirname "$0")/lib.sh"

make_package calls
start_shell
wait_for "$RESULTS" '"step":"done"'

expect_line 'report {"step":"echo","outcome":{"resolved":{"echo":{"text":"héllo \"quoted\" </script>","nested":{"n":7,"list":[1,2]}}}}}'
expect_line 'report {"step":"fail","outcome":{"rejected":{"message":"Probe refused","code":"PROBE_CODE","data":{"reason":"test","n":3},"isError":true}}}'
expect_line 'report {"step":"fail-bare","outcome":{"rejected":{"message":"Only a message","code":null,"data":null,"isError":true}}}'
expect_line 'report {"step":"later","outcome":{"resolved":{"value":"answered later"}}}'
# Each loaded plug-in gets a page object generated from its method table (Lumorel: 50 methods and
# the two listener helpers).
expect_line 'report {"step":"globals","lumorel":"object","lumorelMethods":52,"splash":"object","splashMethods":["addListener","hide","removeAllListeners","show"],"probeFrozen":true}'
# Nothing to answer: the promises resolve with undefined, as their declarations (Promise<void>) say.
expect_line 'report {"step":"splash","shown":{"resolved":"undefined"},"hidden":{"resolved":"undefined"}}'
echo "PASS"
