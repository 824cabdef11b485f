#!/usr/bin/env bash
# The page hears of the URLs the app is opened with: the launch URL through LumorelApp.getLaunchUrl(),
# later ones (a second invocation, --send url, xdg-open of the app's registered scheme) through its
# "urlOpen" listener, in the order they came.
source "$(dirname "$0")/lib.sh"

export XDG_DATA_HOME="$WORK/xdg-data" XDG_CONFIG_HOME="$WORK/xdg-config"
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"

make_package deeplinks
"$LUMOREL_SHELL" --app "$PACKAGE" "${CONTAINER_ARGS[@]}" --register-scheme myapp > "$WORK/register.out" 2>&1 ||
  fail "--register-scheme failed: $(cat "$WORK/register.out")"
DESKTOP="$XDG_DATA_HOME/applications/$APP_ID.desktop"
[ -f "$DESKTOP" ] || fail "no desktop file at $DESKTOP: $(cat "$WORK/register.out")"
grep -qxF 'MimeType=x-scheme-handler/myapp;' "$DESKTOP" || fail "desktop file lacks the scheme: $(cat "$DESKTOP")"
grep -qxF "Exec=$(readlink -f "$LUMOREL_SHELL") --app $(readlink -f "$PACKAGE") --container $(readlink -f "$WORK/container") %u" "$DESKTOP" ||
  fail "unexpected Exec line: $(cat "$DESKTOP")"
desktop-file-validate "$DESKTOP" || fail "the desktop file does not validate"
[ "$(xdg-mime query default x-scheme-handler/myapp)" = "$APP_ID.desktop" ] || fail "xdg-mime does not name the app for myapp:"
# Refused outright: a scheme of the web, and text that is no scheme at all; nothing is written.
for bad in https 'my app' 'x;touch pwned' ''; do
  if "$LUMOREL_SHELL" --app "$PACKAGE" --register-scheme "$bad" >> "$WORK/register.out" 2>&1; then
    fail "--register-scheme accepted \"$bad\""
  fi
done
[ "$(ls "$XDG_DATA_HOME/applications" | grep -c '\.desktop$')" = 1 ] || fail "a refused scheme left a file"

start_shell 'myapp://items/1?from=launch'
wait_for "$RESULTS" '"step":"page-ready"'
status=$(send_to_shell 'myapp://items/7')
[ "$status" = 0 ] || fail "second invocation exited with $status"
wait_for "$RESULTS" 'myapp://items/7' 30
status=$(send_to_shell --send url 'myapp://items/8#top')
[ "$status" = 0 ] || fail "--send url exited with $status"
wait_for "$RESULTS" 'myapp://items/8#top' 30
timeout 30 xdg-open 'myapp://items/9' >> "$WORK/send.out" 2>&1 || fail "xdg-open failed: $(cat "$WORK/send.out")"
wait_for "$RESULTS" 'myapp://items/9' 30

grep -F -e '"step":"launch-url"' -e '"step":"url-open"' "$RESULTS" > "$WORK/urls.txt"
cat > "$WORK/expected.txt" <<'TXT'
report {"step":"launch-url","url":"myapp://items/1?from=launch"}
report {"step":"url-open","url":"myapp://items/7"}
report {"step":"url-open","url":"myapp://items/8#top"}
report {"step":"url-open","url":"myapp://items/9"}
TXT
diff "$WORK/expected.txt" "$WORK/urls.txt" || fail "the page heard other URLs, or in another order"
echo "PASS"
