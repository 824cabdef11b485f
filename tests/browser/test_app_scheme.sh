#!/usr/bin/env bash
# The app scheme serves the bundle: index.html for navigations and paths without a file extension,
# 404 and a warning for a missing asset (a wrong base path must not look like a blank page), MIME types by extension,
# byte ranges; paths that climb out of the bundle (plain, percent-encoded, through a symbolic link)
# never serve what lies outside, and the encoded and linked ones are refused outright.
source "$(dirname "$0")/lib.sh"

make_package scheme
ln -s /etc "$PACKAGE/public/outside"
start_shell
wait_for "$RESULTS" '"step":"done"'

expect_line 'report {"step":"script","loaded":true}'
expect_line '{"path":"/deep/client/route","status":200,"type":"text/html; charset=utf-8","range":null,"index":true,"leaked":false,"body":null}'
expect_line '{"path":"/script.js","status":200,"type":"text/javascript; charset=utf-8","range":null,"index":false,"leaked":false,"body":null}'
expect_line '{"path":"/data/media.bin","status":206,"type":"application/octet-stream","range":"bytes 2-5/16","index":false,"leaked":false,"body":"2345"}'
expect_line '{"path":"/data/media.bin","status":206,"type":"application/octet-stream","range":"bytes 10-15/16","index":false,"leaked":false,"body":"abcdef"}'
expect_line '{"path":"/data/media.bin","status":416,'
for encoded in '/..%2f..%2fetc%2fpasswd' '/%2e%2e%2f%2e%2e%2fetc%2fpasswd' \
               '/data/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd' '/outside/passwd'; do
  expect_line "{\"path\":\"$encoded\",\"status\":403,"
done
# Dot segments that the URL parser folds away stay inside the bundle: they get index.html.
expect_line '{"path":"/../../etc/passwd","status":200,"type":"text/html; charset=utf-8","range":null,"index":true,"leaked":false,"body":null}'
expect_line '{"path":"/%2e%2e/%2e%2e/etc/passwd","status":200,"type":"text/html; charset=utf-8","range":null,"index":true,"leaked":false,"body":null}'
for missing in /assets/missing.js /assets/missing.css /config/missing.json; do
  expect_line "{\"path\":\"$missing\",\"status\":404,\"type\":\"text/plain; charset=utf-8\",\"range\":null,\"index\":false,"
  grep -qF "lumorel-shell: warn: No file in the served folder for $missing, answered 404" "$SHELL_LOG" ||
    fail "the missing $missing was not logged"
done
expect_line 'report {"step":"navigate","result":{"path":"/users/jane.doe","title":"SCHEME-INDEX"}}'
refute_line '"leaked":true'
grep -qF 'Refused app scheme path outside the served folder: /..%2f..%2fetc%2fpasswd' "$SHELL_LOG" ||
  fail "the refusal was not logged"
echo "PASS"
