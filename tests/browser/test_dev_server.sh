#!/usr/bin/env bash
# Against a dev server ("server": {"url": "http://localhost:<port>/"}) the page gets the plug-in
# objects and its calls are answered; a page of any other origin, even one that differs only by its
# port, gets no plug-in objects.
source "$(dirname "$0")/lib.sh"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
DEV_PORT=$(free_port)
OTHER_PORT=$(free_port)
mkdir -p "$WORK/dev" "$WORK/other"
cat > "$WORK/dev/index.html" <<HTML
<!doctype html>
<script>
window.addEventListener('load', async () => {
  fetch('/seen?probe=' + typeof window.Probe + '&lumorel=' + typeof window.Lumorel);
  const kinds = { lumorel: typeof window.Lumorel, splash: typeof window.SplashScreen,
                  app: typeof window.LumorelApp };
  let ready;
  try { ready = { resolved: Object.keys(await Lumorel.notifyAppReady()) }; }
  catch (e) { ready = { rejected: String(e && e.message || e) }; }
  await Probe.report({ step: 'dev-server', origin: location.origin, kinds: kinds, ready: ready });
  location.href = 'http://localhost:$OTHER_PORT/other.html';
});
</script>
<p>dev server page</p>
HTML
cat > "$WORK/other/other.html" <<'HTML'
<!doctype html>
<script>
fetch('/seen?probe=' + typeof window.Probe + '&lumorel=' + typeof window.Lumorel +
      '&splash=' + typeof window.SplashScreen + '&native=' + typeof window.__lumorelNative);
</script>
HTML
python3 -m http.server "$DEV_PORT" --bind 127.0.0.1 --directory "$WORK/dev" > "$WORK/dev.log" 2>&1 &
DEV_PID=$!
python3 -m http.server "$OTHER_PORT" --bind 127.0.0.1 --directory "$WORK/other" > "$WORK/other.log" 2>&1 &
OTHER_PID=$!
trap 'kill $DEV_PID $OTHER_PID 2>/dev/null || true; cleanup' EXIT

make_package plain
jq --arg url "http://localhost:$DEV_PORT/" '.server = {url: $url}' "$PACKAGE/app.config.json" > "$WORK/config.json"
mv "$WORK/config.json" "$PACKAGE/app.config.json"
start_shell
wait_for "$WORK/dev.log" 'GET /seen?' 60
grep -qF 'GET /seen?probe=object&lumorel=object' "$WORK/dev.log" ||
  fail "the dev server's page got no plug-in objects: $(grep -F 'GET /seen?' "$WORK/dev.log")"
wait_for "$RESULTS" '"step":"dev-server"' 30
expect_line "report {\"step\":\"dev-server\",\"origin\":\"http://localhost:$DEV_PORT\",\"kinds\":{\"lumorel\":\"object\",\"splash\":\"object\",\"app\":\"object\"},\"ready\":{\"resolved\":[\"bundle\"]}}"

wait_for "$WORK/other.log" 'GET /seen?' 60
grep -qF 'GET /seen?probe=undefined&lumorel=undefined&splash=undefined&native=undefined' "$WORK/other.log" ||
  fail "a page of another origin got plug-in objects: $(grep -F 'GET /seen?' "$WORK/other.log")"
echo "PASS"
