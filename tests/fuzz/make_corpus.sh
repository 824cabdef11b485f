#!/usr/bin/env bash
# Makes the seed corpus of every fuzz target from real inputs: keys from openssl, releases and
# archives from lumorel-bundle, zip and Python, answers from a running lumorel-server, Brotli from
# the brotli tool. Run by hand when a parser's input format changes; the result is committed.
#   tests/fuzz/make_corpus.sh <build dir holding tools/lumorel-bundle and tools/lumorel-server>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?build dir}" && pwd)"
bundle="$build/tools/lumorel-bundle"
server="$build/tools/lumorel-server"
corpus="$here/corpus"
scratch="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$scratch"' EXIT

rm -rf "$corpus"
mkdir -p "$corpus"/{keys,fuzz_service_answer,fuzz_public_key,fuzz_decrypt,fuzz_brotli,fuzz_zip_extract,fuzz_stored_texts,fuzz_app_package,fuzz_bridge_message,fuzz_scheme_request,fuzz_server_request,fuzz_channel_answer,fuzz_release_statement}

# Seeds of targets that split their input with FuzzedDataProvider: its texts are read from the front,
# each ended by a backslash that is not doubled; its numbers and choices from the end.
# `seed <file> <text>... -- <trailing bytes as printf escapes>`
seed() {
  local file="$1"; shift
  : >"$file"
  local first=1
  while [[ $# -gt 0 && "$1" != "--" ]]; do
    [[ $first -eq 1 ]] || printf '\\x' >>"$file"
    printf '%s' "$1" >>"$file"; first=0; shift
  done
  [[ "${1:-}" == "--" ]] && printf "$2" >>"$file"
  return 0
}

# ---- keys ------------------------------------------------------------------------------------------
"$bundle" keygen -o "$scratch/keys" --name publisher >/dev/null
private="$(ls "$scratch"/keys/*private*.pem)"
public="$(ls "$scratch"/keys/*public*.pem)"
cp "$public" "$corpus/keys/public.pem"
openssl genrsa -traditional 2048 2>/dev/null | openssl rsa -RSAPublicKey_out 2>/dev/null >"$scratch/pkcs1.pem"
openssl genrsa 2048 2>/dev/null | openssl rsa -pubout 2>/dev/null >"$scratch/spki.pem"
i=0
for key in "$public" "$scratch/pkcs1.pem" "$scratch/spki.pem"; do
  cp "$key" "$corpus/fuzz_public_key/key$i"; i=$((i + 1))
done

# ---- release statements: a key of their own, whose public half the target reads ----------------------
"$bundle" keygen -o "$scratch/statement-keys" --name statement >/dev/null
cp "$scratch/statement-keys/statement.public.pem" "$corpus/keys/statement.public.pem"
mkdir -p "$scratch/statements/dist" && printf '<p>x</p>\n' >"$scratch/statements/dist/index.html"
for release in "1.0.0 production 30d" "2.0.0-beta.1 beta 1d --encrypt"; do
  set -- $release
  "$bundle" pack "$scratch/statements/dist" --version "$1" --key "$scratch/statement-keys/statement.private.pem" \
    --app-id com.example.fuzz --channel "$2" --expires-in "$3" ${4:-} -o "$scratch/statements/$1" >/dev/null
  { cat "$scratch/statements/$1/statement.json"; printf '\\'; base64 -w0 "$scratch/statements/$1/statement.sig"
    printf '\\'; printf '\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x60\x00\x00\x00'; } \
    >"$corpus/fuzz_release_statement/statement-$1"
done

# ---- a web bundle and its releases -------------------------------------------------------------------
app="$scratch/dist"
mkdir -p "$app/assets/img"
printf '<!doctype html><html><head><script src="assets/app.js"></script></head><body>v2</body></html>' >"$app/index.html"
for n in $(seq 1 40); do printf 'export const value%d = "%s";\n' "$n" "$(head -c 60 /dev/urandom | base64 -w0)"; done >"$app/assets/app.js"
printf 'body { color: #333; }\n' >"$app/assets/app.css"
head -c 300 /dev/urandom >"$app/assets/img/logo.bin"
"$bundle" pack "$app" --version 1.2.0 -o "$scratch/plain" >/dev/null
"$bundle" pack "$app" --version 1.3.0 --key "$private" --encrypt -o "$scratch/encrypted" >/dev/null
"$bundle" pack "$app" --version 1.4.0 --key "$private" --encrypt --manifest --base-url http://127.0.0.1:1/x \
  -o "$scratch/manifest" >/dev/null

# ---- archives ---------------------------------------------------------------------------------------
cp "$scratch/plain/bundle.zip" "$corpus/fuzz_zip_extract/release.zip"
(cd "$app" && zip -qr "$scratch/flat.zip" .) && cp "$scratch/flat.zip" "$corpus/fuzz_zip_extract/flat.zip"
(cd "$scratch" && zip -qr "$scratch/folder.zip" dist) && cp "$scratch/folder.zip" "$corpus/fuzz_zip_extract/folder.zip"
(cd "$app" && ln -s assets/app.js link.js && zip -qry "$scratch/links.zip" index.html link.js assets && rm link.js)
cp "$scratch/links.zip" "$corpus/fuzz_zip_extract/links.zip"
python3 - "$corpus/fuzz_zip_extract" <<'PY'
import sys, zipfile, os
out = sys.argv[1]
def make(name, entries, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(os.path.join(out, name), "w", method) as z:
        for entry, data in entries:
            z.writestr(entry, data)
make("slip.zip", [("index.html", "<html>"), ("../evil.js", "x")])
make("absolute.zip", [("/tmp/evil.js", "x")])
make("backslash.zip", [("assets\\evil.js", "x")])
make("stored.zip", [("index.html", "<html>stored</html>"), ("a/b/c.txt", "abc")], zipfile.ZIP_STORED)
make("empty-dir.zip", [("assets/", ""), ("index.html", "<html>")])
make("zeros.zip", [("zeros.bin", b"\0" * 200000)])
info = zipfile.ZipInfo("escape")
info.external_attr = (0o120777 << 16)
with zipfile.ZipFile(os.path.join(out, "symlink-out.zip"), "w") as z:
    z.writestr("index.html", "<html>")
    z.writestr(info, "../../../outside.txt")
data = open(os.path.join(out, "stored.zip"), "rb").read()
open(os.path.join(out, "truncated.zip"), "wb").write(data[: len(data) // 2])
bad = bytearray(data); bad[40] ^= 0xFF
open(os.path.join(out, "bad-crc.zip"), "wb").write(bytes(bad))
PY

# ---- signed checksums and encrypted downloads ------------------------------------------------------
# The last byte chooses: even = a signed checksum, odd = "<session key>\<encrypted download>".
python3 - "$scratch" "$corpus/fuzz_decrypt" <<'PY'
import json, sys, os
scratch, out = sys.argv[1:]
enc = json.load(open(os.path.join(scratch, "encrypted", "release.json")))
archive = open(os.path.join(scratch, "encrypted", "bundle.zip"), "rb").read()[:8192]
open(os.path.join(out, "checksum-signed"), "wb").write(enc["checksum"].encode() + b"\x00")
open(os.path.join(out, "checksum-plain"), "wb").write(b"a" * 64 + b"\x00")
open(os.path.join(out, "file"), "wb").write(enc["session_key"].encode() + b"\\x" + archive + b"\x01")
PY

# ---- Brotli ----------------------------------------------------------------------------------------
for f in index.html assets/app.js assets/app.css; do
  brotli -c "$app/$f" >"$corpus/fuzz_brotli/$(basename "$f").br"
done
printf '' | brotli -c >"$corpus/fuzz_brotli/empty.br"
head -c 100000 /dev/zero | brotli -c >"$corpus/fuzz_brotli/zeros.br"

# ---- the server's answers and the devices' requests --------------------------------------------------
mkdir -p "$scratch/releases/production" "$scratch/releases/beta"
cp -r "$scratch/plain" "$scratch/releases/production/1.2.0"
cp -r "$scratch/manifest" "$scratch/releases/beta/1.4.0"
port=$((20000 + RANDOM % 20000))
"$server" --port "$port" --db "$scratch/server.sqlite" "$scratch/releases" >"$scratch/server.log" 2>&1 &
for _ in $(seq 50); do curl -fsS "http://127.0.0.1:$port/updates" -o /dev/null -X POST -d '{}' 2>/dev/null && break; sleep 0.1; done
device='{"platform":"linux","device_id":"3f2c7a9e-0d1b-4c5e-8f6a-1b2c3d4e5f60","app_id":"com.example.hello","custom_id":"","version_build":"1.0.0","version_code":"1","version_os":"Debian 12","version_name":"builtin","plugin_version":"0.1.0","is_emulator":false,"is_prod":true,"defaultChannel":"","key_id":""}'
n=0
for body in "$device" "${device/\"defaultChannel\":\"\"/\"defaultChannel\":\"beta\"}"; do
  curl -sS -X POST "http://127.0.0.1:$port/updates" -H 'Content-Type: application/json' -d "$body" \
    >"$corpus/fuzz_service_answer/answer$n.json"
  n=$((n + 1))
done
printf '{"error":"no_new_version_available","message":"No new version available"}' >"$corpus/fuzz_service_answer/none.json"
printf '{"version":"3.0.0","error":"disable_auto_update_to_major","kind":"blocked","breaking":true}' >"$corpus/fuzz_service_answer/blocked.json"
# Server requests: the body, then the endpoint and the chosen channel in the last two bytes.
seed "$corpus/fuzz_server_request/updates" "$device" -- '\x00\x00'
seed "$corpus/fuzz_server_request/updates-chosen" "$device" -- '\x01\x01'
manifest_request="$(python3 -c 'import json,sys; m=json.load(open(sys.argv[1]))["manifest"]; print(json.dumps({"manifest":[{"file_name":e["file_name"],"file_hash":e["file_hash"]} for e in m],"channel":"beta"}))' "$scratch/manifest/release.json")"
seed "$corpus/fuzz_server_request/manifest-size" "${device%\}},${manifest_request#\{}" -- '\x00\x02'
seed "$corpus/fuzz_server_request/set-channel" "${device%\}},\"channel\":\"beta\"}" -- '\x00\x03'
seed "$corpus/fuzz_server_request/get-channel" "$device" -- '\x01\x04'
seed "$corpus/fuzz_server_request/stats" '[{"action":"set","version_name":"1.2.0","old_version_name":"builtin","device_id":"3f2c7a9e-0d1b-4c5e-8f6a-1b2c3d4e5f60","app_id":"com.example.hello","platform":"linux","timestamp":1765783800000}]' -- '\x00\x05'
# A statistics body of 200,000 nested brackets, which once overflowed the server's stack.
python3 -c 'import sys; sys.stdout.buffer.write(b"[" * 200000 + b"]" * 200000 + b"\x00\x05")' \
  >"$corpus/fuzz_server_request/stats-nested-200000"
# Channel answers as the server gives them: the body, then the status (two bytes, status - 100 low
# byte first), a chosen channel before the call (1), no transport failure (0), and the call that
# decodes it (0 set, 1 get, 2 list).
channel_seed() {  # <name> <call> <method> [request body]
  local status
  status=$(curl -sS -o "$scratch/channel-answer" -w '%{http_code}' -X "$3" "http://127.0.0.1:$port/channel_self" \
    -H 'Content-Type: application/json' ${4:+-d "$4"})
  local trailer
  trailer=$(printf '\\x%02x\\x%02x\\x01\\x00\\x%02x' $(((status - 100) & 255)) $(((status - 100) >> 8)) "$2")
  { cat "$scratch/channel-answer"; printf "$trailer"; } >"$corpus/fuzz_channel_answer/$1"
}
channel_seed set-beta 0 POST "${device%\}},\"channel\":\"beta\"}"
channel_seed set-public 0 POST "${device%\}},\"channel\":\"production\"}"
channel_seed set-unknown 0 POST "${device%\}},\"channel\":\"nightly\"}"
channel_seed set-odd-name 0 POST "${device%\}},\"channel\":\"../beta\"}"
channel_seed get 1 PUT "$device"
channel_seed list 2 GET
printf '{"error":"channel_not_found"}\x2c\x01\x01\x00\x01' >"$corpus/fuzz_channel_answer/get-not-found"
printf 'channel_not_found\x2c\x01\x01\x00\x01' >"$corpus/fuzz_channel_answer/get-not-found-plain"
printf '{"error":"channel_not_found"}\x2c\x01\x01\x01\x01' >"$corpus/fuzz_channel_answer/get-not-found-transport"
kill %1 2>/dev/null || true

# ---- bridge messages ----------------------------------------------------------------------------------
token=6f1c2a9e0b7d4e35a8c1f0e2d3b4a596
seed "$corpus/fuzz_bridge_message/call" app://localhost/index.html "{\"type\":\"call\",\"token\":\"$token\",\"plugin\":\"Lumorel\",\"method\":\"notifyAppReady\",\"callbackId\":\"7\",\"options\":{}}"
seed "$corpus/fuzz_bridge_message/listen" http://localhost:5173/ "{\"type\":\"addListener\",\"token\":\"$token\",\"plugin\":\"Lumorel\",\"event\":\"download\"}"
seed "$corpus/fuzz_bridge_message/wrong-token" https://evil.example '{"type":"call","token":"x","plugin":"Lumorel","method":"list","callbackId":"1","options":{"raw":true}}'

# ---- app:// requests: "<range header>\<path>" with the file size in the last 8 bytes --------------------------------------
for p in /index.html /assets/app.js /items/7 '/%2e%2e/secret.txt' '/link-out.txt' '/assets/../index.html' '/space%20name.css'; do
  seed "$corpus/fuzz_scheme_request/$(echo "$p" | tr -c 'a-z0-9' '_')" bytes=0-99 "$p" -- '\x00\x00\x00\x00\x00\x00\x10\x00'
done

# ---- stored texts: "<version>\<version>\<stored delay conditions>" ---------------------------------------------------------
seed "$corpus/fuzz_stored_texts/conditions" 1.2.3-beta.1+build.5 2.0.0 '[{"kind":"background","value":"60000"},{"kind":"date","value":"2026-12-31T10:00:00.000Z"},{"kind":"nativeVersion","value":"2.0.0"},{"kind":"kill"}]'
seed "$corpus/fuzz_stored_texts/not-json" 1.0.0 1.0.0-rc.1 'tomorrow'

# ---- app packages: "<app.json>\<app.config.json>" -----------------------------------------------------------
seed "$corpus/fuzz_app_package/hello" '{"identifier":"com.example.hello","versionName":"1.0.0","buildNumber":"1","displayName":"Hello"}' '{"appId":"com.example.hello","server":{"url":"http://localhost:5173/"},"plugins":{"Lumorel":{"autoUpdate":"atBackground","appReadyTimeout":4000,"updateUrl":"http://127.0.0.1:8080/updates","directUpdate":"atInstall","publicKey":"-----BEGIN RSA PUBLIC KEY-----\nMIIB\n-----END RSA PUBLIC KEY-----"}}}'
seed "$corpus/fuzz_app_package/unsafe-id" '{"identifier":"a/b"}' '{"plugins":{"Lumorel":{"appId":"../x","periodCheckDelay":-5,"appReadyTimeout":99999999999}}}'
# ---- page reports, as the page script sends them ---------------------------------------------------------
mkdir -p "$corpus/fuzz_page_report" "$corpus/fuzz_pending_stats"
printf '%s' '{"type":"javascript_error","message":"TypeError: x is undefined","source":"app://localhost/assets/app.js?v=3#top","line":"12","column":"7","stack":"at f (app://localhost/assets/app.js:12:7)"}' >"$corpus/fuzz_page_report/error"
printf '%s' '{"type":"resource_error","message":"Resource failed to load","source":"https://user:secret@cdn.example.com/img/123456789/logo.png?token=abc","tag_name":"IMG"}' >"$corpus/fuzz_page_report/resource"
printf '%s' '{"type":"security_policy_violation","message":"img-src","source":"https://evil.example/x.png","line":"1"}' >"$corpus/fuzz_page_report/csp"
printf '%s' 'https://user:pw@example.com:8443/users/550e8400-e29b-41d4-a716-446655440000/items/0123456789abcdef?q=1#frag' >"$corpus/fuzz_page_report/url"

# ---- the statistics pending file, as a queue persists it ---------------------------------------------------
printf '%s' '[{"platform":"linux","device_id":"3f2c7a9e-0d1b-4c5e-8f6a-1b2c3d4e5f60","app_id":"com.example.hello","custom_id":"","version_build":"1.0.0","version_code":"1","version_os":"Debian 12","version_name":"1.2.0","old_version_name":"builtin","plugin_version":"0.1.0","is_emulator":false,"is_prod":true,"action":"set","channel":"production","defaultChannel":"","key_id":"","timestamp":1765783800000},{"platform":"linux","device_id":"3f2c7a9e-0d1b-4c5e-8f6a-1b2c3d4e5f60","app_id":"com.example.hello","version_name":"1.2.0","action":"webview_javascript_error","metadata":{"message":"boom"},"timestamp":1765783801000}]' >"$corpus/fuzz_pending_stats/two-events.json"
printf '%s' '[]' >"$corpus/fuzz_pending_stats/empty.json"
printf '%s' '[{"action":"set","version_name":"1.2.0","timestamp":1765783800000,"batch_id":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"},{"action":"delete","timestamp":1765783800001,"batch_id":"not an id!"}]' >"$corpus/fuzz_pending_stats/batch-ids.json"
printf '%s' '[{"action":"set","timestamp":17' >"$corpus/fuzz_pending_stats/truncated.json"

# ---- nesting far past any format (129 levels, just over the bound, and 100,000): refused before parsing ----
# `deep <levels> <template>` writes the template with "@" replaced by that many nested arrays.
deep() { python3 -c 'import sys; n = int(sys.argv[1]); sys.stdout.write(sys.argv[2].replace("@", "[" * n + "]" * n))' "$@"; }
mkdir -p "$corpus"/{fuzz_preview_payload,fuzz_pending_stats,fuzz_page_report,fuzz_channel_answer}
for n in 129 100000; do
  deep "$n" '{"version":"2.0.0","url":"http://127.0.0.1:1/x.zip","data":@}' >"$corpus/fuzz_service_answer/deep$n.json"
  deep "$n" '{"version":"2.0.0","manifest":[{"file_name":"a.js","file_hash":@}]}' >"$corpus/fuzz_preview_payload/deep$n.json"
  deep "$n" '[{"action":"set","timestamp":1765783800000,"metadata":@}]' >"$corpus/fuzz_pending_stats/deep$n.json"
  deep "$n" '{"type":"javascript_error","message":"x","stack":@}' >"$corpus/fuzz_page_report/deep$n"
  { deep "$n" '{"channels":@}'; printf '\x64\x00\x01\x00\x02'; } >"$corpus/fuzz_channel_answer/deep$n"
  seed "$corpus/fuzz_bridge_message/deep$n" app://localhost/index.html \
    "$(deep "$n" "{\"type\":\"call\",\"token\":\"$token\",\"plugin\":\"Lumorel\",\"method\":\"list\",\"callbackId\":\"1\",\"options\":{\"a\":@}}")"
  seed "$corpus/fuzz_app_package/deep$n" "$(deep "$n" '{"identifier":"com.example.hello","x":@}')" '{"plugins":{"Lumorel":{}}}'
  seed "$corpus/fuzz_stored_texts/deep$n" 1.0.0 2.0.0 "$(deep "$n" '[{"kind":"kill","value":@}]')"
done

echo "corpus written to $corpus"
