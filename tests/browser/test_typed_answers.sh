#!/usr/bin/env bash
# The declarations of web/lumorel.d.ts against the answers the real shell gives. A page calls every
# method of Lumorel, SecureStorage and SplashScreen (58) with options that succeed and with options
# that fail, against a real lumorel-server; a second shell whose Lumorel stops its start-up gives a
# rejection for each of Lumorel's methods. The captured answers are written out as a TypeScript module
# that assigns each one to its method's declared answer (and each rejection to { message, code:
# LumorelErrorCode }) and compiled with tsc --strict --exactOptionalPropertyTypes: an answer that
# drifts from its declaration, a method without its cases, or a rejection without a listed code fails.
#
# Cases the real shell cannot give, and why:
# - performImmediateUpdate, startFlexibleUpdate, completeFlexibleUpdate never resolve on this platform
#   (declared Promise<never>): rejections only.
# - SecureStorage.setSynchronizeKeychain never rejects; getPrefixedKeys and clearItemsWithPrefix reject
#   only when the keyring fails (a locked or missing keyring), which this test's unlocked one does not.
# - SplashScreen.show and hide reject only without a window, and the shell always has one.
source "$(dirname "$0")/lib.sh"

TSC="$LUMOREL_SOURCE_DIR/tests/types/node_modules/.bin/tsc"
[ -x "$TSC" ] || fail "the pinned TypeScript is missing: run scripts/setup"

# An http handler that accepts every URL, so that openAppStore can hand its page over.
export XDG_DATA_HOME="$WORK/xdg-data" XDG_CONFIG_HOME="$WORK/xdg-config"
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
printf '[Desktop Entry]\nType=Application\nName=Answers browser\nExec=true %%u\nMimeType=x-scheme-handler/http;\n' \
  > "$XDG_DATA_HOME/applications/answers-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=answers-browser.desktop\n' > "$XDG_CONFIG_HOME/mimeapps.list"

mkdir -p "$WORK/releases/production"
start_update_server "$WORK/releases"
page_plan() {
  printf 'window.answersPlan = {"server":"%s","appId":"%s","phase":"%s"};\n' "$SERVER_URL" "$APP_ID" "$1"
}
# The release is the same page, so that the runner goes on in it after set and setPreview.
mkdir -p "$WORK/dist"
cp -r "$BROWSER_DIR/pages/answers" "$WORK/dist/answers"
page_plan answers > "$WORK/dist/answers/plan.js"
"$BUNDLE_TOOL" pack "$WORK/dist/answers" --version 2.0.0 --manifest --base-url "$SERVER_URL/files/production/2.0.0" \
  -o "$WORK/releases/production/2.0.0" > /dev/null ||
  fail "pack"
printf '{"apps": {"%s": {"trackId": 1234567890, "version": "2.1.0", "currentVersionReleaseDate": "2026-11-02T08:00:00Z", "minimumOsVersion": "12", "countries": ["US"]}}}\n' \
  "$APP_ID" > "$WORK/releases/store.json"

LUMOREL_CONFIG="{\"autoUpdate\":false,\"osLogging\":false,\"appReadyTimeout\":60000,\"allowModifyUrl\":true,\"allowModifyAppId\":true,\"allowManualBundleError\":true,\"allowPreview\":true,\"updateUrl\":\"$SERVER_URL/updates\",\"statsUrl\":\"$SERVER_URL/stats\",\"channelUrl\":\"$SERVER_URL/channel_self\",\"storeLookupUrl\":\"$SERVER_URL\",\"storePageUrl\":\"$SERVER_URL/store/\"}"
make_package answers
page_plan answers > "$PACKAGE/public/plan.js"
start_shell
wait_for "$RESULTS" '"step":"answers-done"' 180
refute_line '"step":"answers-error"'
kill -TERM "$SHELL_PID"; wait_exit 30
cp "$RESULTS" "$WORK/answers-running.txt"

# Lumorel stopped at its start-up (a public key that does not load): every method rejects.
rm -rf "$PACKAGE" "$WORK/container"
: > "$RESULTS"
LUMOREL_CONFIG='{"autoUpdate":false,"osLogging":false,"publicKey":"not a key"}'
make_package answers
page_plan stopped > "$PACKAGE/public/plan.js"
start_shell
wait_for "$RESULTS" '"step":"answers-done"' 60
kill -TERM "$SHELL_PID"; wait_exit 30

python3 - "$WORK/answers-running.txt" "$RESULTS" "$LUMOREL_SOURCE_DIR/web/lumorel" > "$WORK/answers.ts" <<'PY' || fail "could not write the answers module"
import json, sys
cases = {}
for path in sys.argv[1:3]:
    for line in open(path, encoding='utf-8'):
        if not line.startswith('report '):
            continue
        report = json.loads(line[len('report '):])
        if report.get('step') != 'answer':
            continue
        entry = cases.setdefault(report['plugin'], {}).setdefault(report['method'], {'ok': [], 'err': []})
        if 'resolved' in report:
            entry['ok'].append('undefined' if 'undefined' in report['resolved'] else json.dumps(report['resolved']['value'], ensure_ascii=False))
        else:
            entry['err'].append(json.dumps(report['rejected'], ensure_ascii=False))
def module(plugin):
    out = []
    for method, entry in sorted(cases.get(plugin, {}).items()):
        parts = []
        if entry['ok']: parts.append('ok: [' + ', '.join(entry['ok']) + ']')
        if entry['err']: parts.append('err: [' + ', '.join(entry['err']) + ']')
        out.append('  ' + method + ': { ' + ', '.join(parts) + ' },')
    return '\n'.join(out)
print(f"""import type {{ LumorelErrorCode, LumorelPlugin, SecureStoragePlugin, SplashScreenPlugin }} from '{sys.argv[3]}';

type Method = (...args: any[]) => Promise<unknown>;
type MethodsOf<P> = {{ [K in keyof P]: P[K] extends Method ? (K extends 'removeAllListeners' ? never : K) : never }}[keyof P];
type AnswerOf<P, M extends keyof P> = P[M] extends (...args: any[]) => Promise<infer R> ? R : never;
interface Rejection {{ message: string; code: LumorelErrorCode; data?: unknown; isError: true }}
// Every method has its successes (unless it never resolves) and its rejections (unless excused).
type Captured<P, NoRejection extends string = never> = {{
  [M in MethodsOf<P>]: ([AnswerOf<P, M>] extends [never] ? {{ ok?: never }} : {{ ok: [AnswerOf<P, M>, ...AnswerOf<P, M>[]] }}) &
    (M extends NoRejection ? {{ err?: Rejection[] }} : {{ err: [Rejection, ...Rejection[]] }});
}};

export const lumorel: Captured<LumorelPlugin> = {{
{module('Lumorel')}
}};
export const secureStorage: Captured<SecureStoragePlugin, 'setSynchronizeKeychain' | 'getPrefixedKeys' | 'clearItemsWithPrefix'> = {{
{module('SecureStorage')}
}};
export const splashScreen: Captured<SplashScreenPlugin, 'show' | 'hide'> = {{
{module('SplashScreen')}
}};
""")
count = sum(len(m) for m in cases.values())
print(f"// {count} methods captured", file=sys.stderr)
PY
methods=$(python3 -c 'import re,sys; t=open(sys.argv[1]).read(); print(len(re.findall(r"^  [a-zA-Z]+: \{", t, re.M)))' "$WORK/answers.ts")
[ "$methods" = 58 ] || fail "answers captured for $methods methods, not 58: $(cat "$WORK/answers.ts")"
"$TSC" --strict --exactOptionalPropertyTypes --noEmit --target es2020 --module es2020 --lib es2020,dom \
  "$WORK/answers.ts" > "$WORK/tsc.out" 2>&1 || { cp "$WORK/answers.ts" "$WORK/tsc.out" /tmp/ 2>/dev/null; fail "the answers do not match their declarations:
$(cat "$WORK/tsc.out")"; }
echo "PASS"
