#!/usr/bin/env bash
# Only the main frame of the app origin reaches the plug-ins: a call posted by an iframe, and one
# posted by a page of another origin loaded in the main frame, are dropped and logged.
source "$(dirname "$0")/lib.sh"

make_package refusals
mkdir -p "$WORK/other"
cat > "$WORK/other/other.html" <<'HTML'
<!doctype html>
<script>
window.webkit.messageHandlers.lumorel.postMessage(JSON.stringify({
  type: 'call', plugin: 'Probe', method: 'report', callbackId: '1', token: 'guessed',
  options: { step: 'from-other-origin' } }));
</script>
HTML
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$PORT" --bind 127.0.0.1 --directory "$WORK/other" > "$WORK/http.log" 2>&1 &
HTTP_PID=$!
trap 'kill $HTTP_PID 2>/dev/null || true; cleanup' EXIT

printf '{"url":"http://127.0.0.1:%s/other.html"}' "$PORT" > "$PACKAGE/public/other.json"
start_shell
wait_for "$RESULTS" '"step":"iframe"'
expect_line 'report {"step":"iframe","probeInIframe":"undefined","postThrew":false}'
wait_for "$SHELL_LOG" 'Bridge message refused: missing or wrong bridge token' 30
wait_for "$SHELL_LOG" "Bridge message refused: page http://127.0.0.1:$PORT/other.html is not of the app origin app://localhost" 30
refute_line 'from-iframe'
refute_line 'from-other-origin'
echo "PASS"
