# The update story of the example app, told with the real shell, release tool and update server:
# v1 ships in the app; v2 is published with `lumorel-bundle publish`, downloaded when the app comes to
# the foreground, installed when it goes to the background and confirmed by its page; v3 is published
# to a staged rollout that takes this device in, but its page never confirms its start, so the plug-in
# rolls it back to v2, and the statistics batch that reports it halts v3's rollout on the server.
#
# Sourced by scripts/demo and by tests/browser/test_demo_story.sh and test_statistics_story.sh. The
# caller sets
#   STORY_SHELL, STORY_BUNDLE_TOOL, STORY_SERVER   paths of lumorel-shell, lumorel-bundle, lumorel-server
#   STORY_OUT                                      the folder the story writes into
#   STORY_STAGE_SECONDS (optional, default 90)     how long one stage may take
# and calls `run_update_story` with a display and a session bus. It prints a timeline, saves a
# screenshot per stage (STORY_OUT/NN-stage.png) and fails with a message naming the stage that did
# not happen in time. Afterwards STORY_OUT/page-reports.txt holds what the pages reported, one
# "report <json>" line each, with the lines of the shell's test probe between them; the server's
# database (STORY_OUT/server.sqlite) and token files (admin-tokens for the server, admin-token for the
# CLI) stay, so that a server started again on them keeps what the administration API decided.

STORY_SOURCE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Version names of the three releases (v1 is the one built into the app package).
STORY_V1=1.0.0
STORY_V2=1.1.0
STORY_V3=1.2.0
# The share of production's devices v3 is published to first; raised when this device's bucket is not in it.
STORY_V3_ROLLOUT=20
STORY_APP_READY_TIMEOUT_MS=4000

run_update_story() {
  (
    set -euo pipefail
    story_prepare
    trap story_stop EXIT
    story_main
  )
}

story_prepare() {
  : "${STORY_SHELL:?}" "${STORY_BUNDLE_TOOL:?}" "${STORY_SERVER:?}" "${STORY_OUT:?}"
  STORY_STAGE_SECONDS="${STORY_STAGE_SECONDS:-90}"
  mkdir -p "$STORY_OUT"
  STORY_OUT="$(cd "$STORY_OUT" && pwd)"
  STORY_APP="$STORY_OUT/hello-app"
  STORY_CONTAINER="$STORY_OUT/container"
  STORY_RELEASES="$STORY_OUT/releases"
  STORY_REPORTS="$STORY_OUT/page-reports.txt"
  STORY_PLUGIN_LOG="$STORY_OUT/plugin.log"
  STORY_SHELL_LOG="$STORY_OUT/shell.log"
  STORY_TIMELINE="$STORY_OUT/timeline.txt"
  # Only what an earlier story left; other files in the folder are not ours.
  rm -rf "$STORY_APP" "$STORY_CONTAINER" "$STORY_RELEASES" "$STORY_OUT/keys" "$STORY_OUT"/project-* \
    "$STORY_OUT/admin-tokens" "$STORY_OUT/admin-token" "$STORY_OUT/server.sqlite" "$STORY_OUT"/[0-9][0-9]-*.png
  : > "$STORY_REPORTS"; : > "$STORY_PLUGIN_LOG"; : > "$STORY_SHELL_LOG"; : > "$STORY_TIMELINE"
  STORY_SHELL_PID="" STORY_SERVER_PID="" STORY_STAGE="00 set-up"
  STORY_REPORTS_SEEN=0 STORY_LOG_SEEN=0 STORY_MARK=0 STORY_LAST_PERCENT=""
  STORY_START_MS=$(date +%s%3N)
}

story_main() {
  story_stage 01 v1-builtin "The app starts on v1, the bundle built into its package"
  story_step "lumorel-bundle keygen: the publisher's key pair (the private key signs, the app holds the public one)"
  "$STORY_BUNDLE_TOOL" keygen -o "$STORY_OUT/keys" > /dev/null
  story_make_admin_token
  story_start_server
  story_cli channels create production --default --halt-min-devices 1
  story_step "  production's halt rule: more than 10 % of the devices that installed a release under rollout"
  story_step "  report a failure of it, once at least 1 device installed it (a fleet keeps the default of 50)"
  story_publish v1 "$STORY_V1" true '#f2cc8f'
  story_make_app
  story_start_shell
  story_wait "the v1 page reports the result of the first update check (appReady)" \
    story_reported '.kind == "event" and .release == "v1" and .name == "appReady"'
  story_show_bundles
  story_screenshot

  story_stage 02 v2-downloaded "v2 is published file by file; coming to the foreground downloads only what changed"
  story_publish v2 "$STORY_V2" true '#81b29a' --manifest
  story_send background
  story_send foreground
  story_wait "the v1 page hears that v2 is downloaded and will install at the next background" \
    story_reported '.kind == "event" and .name == "appReady"
      and .data.status == "update downloaded, will install next background"'
  story_wait "the manifest download reused v1's unchanged files and fetched the changed one" \
    story_logged "downloadManifest files 3 builtin, 0 cached, 1 downloaded"
  story_wait "--inspect shows v2 as the next bundle" \
    story_inspect '(.pointers.next // "") as $n | any(.bundles[]; .id == $n and .version == "'"$STORY_V2"'")'
  story_show_bundles
  story_screenshot

  story_stage 03 v2-installed "Going to the background installs v2; its page confirms its start"
  story_send background
  story_wait "the v2 page loads and calls notifyAppReady" \
    story_reported '.kind == "confirmed" and .release == "v2"'
  story_wait "the probation check finds v2 confirmed" \
    story_logged "notifyAppReady was called. This is fine"
  story_wait "--inspect shows v2 current with status success" \
    story_inspect 'current_bundle.version == "'"$STORY_V2"'" and current_bundle.status == "success"'
  story_show_bundles
  story_screenshot

  story_stage 04 v3-downloaded "v3 (its page never confirms) goes to a staged rollout; the foreground downloads it"
  story_publish v3 "$STORY_V3" false '#e07a5f' --rollout "$STORY_V3_ROLLOUT"
  story_take_device_in "$STORY_V3" "$STORY_V3_ROLLOUT"
  story_send foreground
  story_wait "the v2 page hears that v3 is downloaded and will install at the next background" \
    story_reported '.kind == "event" and .name == "appReady"
      and .data.status == "update downloaded, will install next background"'
  story_wait "--inspect shows v3 as the next bundle" \
    story_inspect '(.pointers.next // "") as $n | any(.bundles[]; .id == $n and .version == "'"$STORY_V3"'")'
  story_show_bundles
  story_screenshot

  story_stage 05 v3-installed "Going to the background installs v3, whose page stays silent"
  story_send background
  story_wait "the v3 page loads" story_reported '.kind == "page" and .release == "v3"'
  sleep 0.5  # let it paint before the screenshot
  story_screenshot

  story_stage 06 rolled-back-to-v2 "After appReadyTimeout (${STORY_APP_READY_TIMEOUT_MS} ms) the plug-in rolls v3 back"
  story_wait "the v2 page is shown again and reads v3 as the failed update" \
    story_reported '.kind == "failedUpdate" and .release == "v2" and .bundle.version == "'"$STORY_V3"'"'
  story_wait "--inspect shows v2 current again and v3 in error" \
    story_inspect 'current_bundle.version == "'"$STORY_V2"'"
      and any(.bundles[]; .version == "'"$STORY_V3"'" and .status == "error")'
  story_show_bundles
  story_screenshot

  story_stage 07 rollout-halted "The device's report of the rollback halts v3's rollout on the server by itself"
  story_wait "lumorel-server halted the rollout of $STORY_V3 when the statistics batch of the rollback arrived" \
    story_release_is "$STORY_V3" '.rollout_state == "halted"'
  story_step "from now on no device that does not run $STORY_V3 is offered it; only \`rollout --resume\` starts it again"
  story_cli releases --channel production
  story_step "  look at: $STORY_V3 halted, with the figures that halted it (installed, failed, the threshold)"
  story_cli audit
  story_step "  look at: every change with the token's name, and the halt by \"(automatic halt)\""

  story_stage 08 statistics "What the device reported to the update service"
  story_wait "the server stored the rollback's update_fail and v3's web-view error" \
    story_stored '(map(.action) | index("update_fail")) and any(.[]; .action == "webview_javascript_error"
      and .version_name == "'"$STORY_V3"'")'
  story_say "server   statistics per device and version (lumorel-server stats):"
  local line
  while IFS= read -r line; do story_say "server   $line"; done < <(story_stats)

  story_say "story complete: v1 → v2 (confirmed) → v3 (staged rollout, rolled back, rollout halted) → v2"
}

# story_stats: the stored events per device, version and action, as lumorel-server prints them.
story_stats() { "$STORY_SERVER" stats --db "$STORY_OUT/server.sqlite"; }
# story_stored <jq condition on the JSON rows of lumorel-server stats>
story_stored() { "$STORY_SERVER" stats --db "$STORY_OUT/server.sqlite" --json | jq -e "$1" > /dev/null; }

# --- stages, timeline -------------------------------------------------------------------------

# story_say <text>: one timeline line, stamped with the time since the story began. Page reports and
# log lines are stamped when the story reads them (every quarter second), so the timeline stays in order.
story_say() {
  local now ms
  now=$(date +%s%3N)
  ms=$((now - STORY_START_MS))
  printf '[%4d.%01ds] %s\n' $((ms / 1000)) $((ms % 1000 / 100)) "$*" | tee -a "$STORY_TIMELINE"
}

story_stage() {
  STORY_STAGE="$1 $2"
  STORY_STAGE_TITLE="$3"
  STORY_MARK=$(wc -l < "$STORY_REPORTS")
  printf '\n== %s: %s ==\n' "$1" "$3" | tee -a "$STORY_TIMELINE"
}

story_step() { story_say "demo     $*"; }

story_fail() {
  story_follow || true
  printf '\nstory: stage %s (%s) failed: %s\n' "$STORY_STAGE" "$STORY_STAGE_TITLE" "$*" | tee -a "$STORY_TIMELINE" >&2
  printf 'story: the logs are in %s and %s\n' "$STORY_PLUGIN_LOG" "$STORY_SHELL_LOG" >&2
  exit 1
}

story_screenshot() {
  local file="$STORY_OUT/${STORY_STAGE// /-}.png"
  import -window root "$file" 2> /dev/null || story_fail "could not take the screenshot $file"
  story_step "screenshot ${file#"$STORY_OUT"/}"
}

# story_wait <what> <condition command...>: prints the timeline while waiting.
story_wait() {
  local what="$1"; shift
  local deadline=$((SECONDS + STORY_STAGE_SECONDS))
  while :; do
    story_follow
    if "$@"; then
      story_follow
      [ -n "${STORY_QUIET:-}" ] || story_step "✓ $what"
      return 0
    fi
    if [ -n "$STORY_SHELL_PID" ] && ! kill -0 "$STORY_SHELL_PID" 2> /dev/null; then
      story_fail "the shell exited while waiting until $what"
    fi
    [ $SECONDS -lt $deadline ] || story_fail "this did not happen within ${STORY_STAGE_SECONDS}s: $what"
    sleep 0.25
  done
}

# Prints the page reports and the plug-in log lines that arrived since the last call.
story_follow() {
  local total
  total=$(wc -l < "$STORY_REPORTS")
  if [ "$total" -gt "$STORY_REPORTS_SEEN" ]; then
    sed -n "$((STORY_REPORTS_SEEN + 1)),${total}p" "$STORY_REPORTS" | story_print_reports
    STORY_REPORTS_SEEN=$total
  fi
  total=$(wc -l < "$STORY_PLUGIN_LOG")
  if [ "$total" -gt "$STORY_LOG_SEEN" ]; then
    sed -n "$((STORY_LOG_SEEN + 1)),${total}p" "$STORY_PLUGIN_LOG" | story_print_log
    STORY_LOG_SEEN=$total
  fi
}

# One line per report, fields separated by US (0x1f): the page's time, release, percent (downloads), description.
STORY_REPORT_FORMAT='
  def blabel: if . == null then "-" elif .id == "builtin" then "builtin \(.version)"
             else "\(.version) [\(.id)] \(.status)" end;
  def detail($name): if $name == "download" then "\(.percent)% of \(.bundle | blabel)"
    elif $name == "appReady" then "\(.bundle | blabel): \"\(.status)\""
    elif $name == "updateCheckResult" then "\(.kind): \(.message)"
    elif has("bundle") then (.bundle | blabel) elif has("version") then .version else tojson end;
  .name as $name | [.at, .release] + (
    if .kind == "event" then [(if $name == "download" then .data.percent else "" end), "\($name) \(.data | detail($name))"]
    elif .kind == "page" then ["", "page of release \(.release) loaded"]
    elif .kind == "confirmed" then ["", "notifyAppReady → \(.bundle | if .id == "builtin" then "builtin" else "\(.version) [\(.id)]" end)"]
    elif .kind == "failedUpdate" then ["", "getFailedUpdate → \(.bundle | blabel)"]
    else ["", tojson] end) | map(tostring) | join("\u001f")'

story_print_reports() {
  local line at release percent text
  while IFS= read -r line; do
    case "$line" in
      "report "*) ;;
      "event did-enter-background"*) story_say "shell    entered the background"; continue ;;
      "event will-enter-foreground"*) story_say "shell    came to the foreground"; continue ;;
      *) continue ;;
    esac
    IFS=$'\x1f' read -r at release percent text < <(jq -r "$STORY_REPORT_FORMAT" <<< "${line#report }")
    if [ -n "$percent" ]; then
      # A download reports every percent; the timeline keeps its start, quarters and end.
      if [ -n "$STORY_LAST_PERCENT" ] && [ "$percent" -gt "$STORY_LAST_PERCENT" ] && [ "$percent" -lt 100 ] &&
        [ $((percent / 25)) -eq $((STORY_LAST_PERCENT / 25)) ]; then
        continue
      fi
      STORY_LAST_PERCENT=$percent
      [ "$percent" -lt 100 ] || STORY_LAST_PERCENT=""
    fi
    story_say "page $(printf '%-4s' "$release")← $text"
  done
}

# The plug-in log lines that tell the story; the others stay in plugin.log.
STORY_LOG_PATTERN='Check for update via|downloadManifest files|New bundle: |No need to update|No new version available|getLatest failed|Error|Good checksum|Next bundle is|Updated to bundle|Update to bundle|Wait for [0-9]+ ms|notifyAppReady was|Current bundle loaded successfully|roll back|Resetting to|Deleting failing bundle|Failed bundle deleted|endBackGroundTaskWithNotif'

story_print_log() {
  local line
  while IFS= read -r line; do
    story_say "plug-in  $(cut -c1-170 <<< "$line")"
  done < <(grep -E -- "$STORY_LOG_PATTERN" |
    sed -e $'s/^\xF0\x9F\x94\xB4 \\[[^]]*\\]: /error: /' -e $'s/^\xF0\x9F\x9F\xA0 \\[[^]]*\\]: /warn: /' \
        -e 's/^[^[]*\[[^]]*\]: //')
}

# --- conditions --------------------------------------------------------------------------------

# story_reported <jq condition on one report>: a page reported it during the current stage.
story_reported() {
  sed -n "$((STORY_MARK + 1)),\$p" "$STORY_REPORTS" | sed -n 's/^report //p' |
    jq -e -s "any(.[]; $1)" > /dev/null
}

story_logged() { grep -qF -- "$1" "$STORY_PLUGIN_LOG"; }

story_inspect_json() { "$STORY_SHELL" --app "$STORY_APP" --container "$STORY_CONTAINER" --inspect 2> /dev/null; }

# story_inspect <jq condition on the --inspect report>; current_bundle is the current bundle's record.
story_inspect() {
  story_inspect_json | jq -e '
    def current_bundle: .pointers.current as $c | (first(.bundles[] | select(.id == $c)) // {id: $c});
    '"$1" > /dev/null
}

story_show_bundles() {
  story_say "bundles  $(story_inspect_json | jq -r '
    def name($id): if $id == null then "-" elif $id == "builtin" then "builtin"
      else (first(.bundles[] | select(.id == $id) | .version) // $id) end;
    . as $s | "current \(name($s.pointers.current)), fallback \(name($s.pointers.fallback)), next \(name($s.pointers.next)); stored: "
    + ([.bundles[] | "\(.version) \(.status)\(if .folderExists then "" else " (no folder)" end)"] | join(", ")
       | if . == "" then "none" else . end)')"
}

# --- the pieces --------------------------------------------------------------------------------

# story_make_admin_token: the server's token file (name:token, readable by its owner only) and the CLI's
# copy of the token. The CLI takes it from a file, never from its command line.
story_make_admin_token() {
  local token
  token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  (umask 077 && printf 'demo:%s\n' "$token" > "$STORY_OUT/admin-tokens" && printf '%s\n' "$token" > "$STORY_OUT/admin-token")
  story_step "admin-tokens: one operator token, named \"demo\", for the server's administration API"
}

# story_cli <lumorel-bundle command and options>: runs a command against the server's administration
# API and prints the command (paths relative to the story's folder) and what it answered.
story_cli() {
  local shown="$*" output line
  shown="${shown//"$STORY_OUT"\//}"
  story_say "cli      \$ lumorel-bundle $shown"
  output=$("$STORY_BUNDLE_TOOL" "$@" --server "$STORY_SERVER_URL" --token-file "$STORY_OUT/admin-token" 2>&1) ||
    story_fail "lumorel-bundle $1 failed: $output"
  while IFS= read -r line; do story_say "cli        $line"; done <<< "$output"
}

# story_publish <label> <version name> <confirms start: true|false> <accent colour> [publish options...]
# Builds the release as a web project would (dist/ beside a package.json naming the version) and
# publishes it in one step: packed, signed, encrypted, uploaded and made current on production. With
# --manifest the release is also served file by file: a device downloads only the files its builtin
# bundle or its cache do not already hold (here release.js, the one file a release changes).
story_publish() {
  local label="$1" version="$2" confirms="$3" accent="$4" project="$STORY_OUT/project-$1"
  mkdir -p "$project"
  cp -r "$STORY_SOURCE/examples/hello-app/public" "$project/dist"
  cat > "$project/dist/release.js" << EOF
// Release $label of the example app, written by the demo when it published this release.
window.helloRelease = { name: '$label', accent: '$accent', confirmsStart: $confirms };
EOF
  printf '{"name": "hello-app", "version": "%s", "private": true}\n' "$version" > "$project/package.json"
  story_step "release $label built into project-$label/dist; project-$label/package.json says version $version"
  story_cli publish "$project/dist" --channel production --key "$STORY_OUT/keys/lumorel.private.pem" --encrypt "${@:5}"
}

# story_release_is <version> <jq condition on its entry of `lumorel-bundle releases --json`>
story_release_is() {
  "$STORY_BUNDLE_TOOL" releases --channel production --json --server "$STORY_SERVER_URL" \
    --token-file "$STORY_OUT/admin-token" 2> /dev/null |
    jq -e --arg v "$1" "any(.releases[]; .version == \$v and ($2))" > /dev/null
}

# story_device_id: the id under which the app's device reports its statistics.
story_device_id() {
  "$STORY_SERVER" stats --db "$STORY_OUT/server.sqlite" --json |
    jq -r --arg app "$(jq -r .appId "$STORY_APP/app.config.json")" \
      'first(.[] | select(.app_id == $app and .device_id != "") | .device_id) // empty'
}

# story_bucket <version> <device id>: the device's rollout bucket for that release, 0 to 9999, as
# lumorel-server computes it (the first 8 bytes of SHA-256("<version>\n<device id>") modulo 10000).
story_bucket() {
  local hex bucket=0 i
  hex=$(printf '%s\n%s' "$1" "$2" | sha256sum | cut -c1-16)
  for ((i = 0; i < 16; i++)); do bucket=$(((bucket * 16 + 16#${hex:i:1}) % 10000)); done
  echo "$bucket"
}

story_knows_device() { [ -n "$(story_device_id)" ]; }

# story_take_device_in <version> <rollout percent>: tells whether this device's bucket is in the
# rollout, and raises the rollout just enough to take it in when it is not.
story_take_device_in() {
  local version="$1" percent="$2" device bucket raised
  story_wait "the server knows this device's id (from its statistics)" story_knows_device
  device=$(story_device_id)
  bucket=$(story_bucket "$version" "$device")
  story_step "this device ($device) has bucket $bucket of 10,000 for $version; a rollout of P % takes the buckets below P × 100"
  if [ "$bucket" -lt $((percent * 100)) ]; then
    story_step "  bucket $bucket is in the first $percent %: the device will be offered $version"
    return
  fi
  # Whole percents read best; the last hundred buckets need two decimals. Bucket 9999 is reached
  # only by a complete rollout, which the halt rule no longer watches.
  [ "$bucket" -lt 9999 ] ||
    story_fail "this device's bucket for $version is 9999, which only a complete rollout reaches; run the demo again (it gives the device a new id)"
  if [ "$bucket" -lt 9900 ]; then raised=$((bucket / 100 + 1)); else raised=$(printf '99.%02d' $((bucket - 9900 + 1))); fi
  story_step "  bucket $bucket is not in the first $percent %: raising the rollout to $raised % takes it in (devices already in stay in)"
  story_cli rollout --channel production --percent "$raised"
}

story_start_server() {
  mkdir -p "$STORY_RELEASES"
  "$STORY_SERVER" --port 0 --db "$STORY_OUT/server.sqlite" --admin-tokens "$STORY_OUT/admin-tokens" "$STORY_RELEASES" \
    > "$STORY_OUT/server.log" 2>&1 &
  STORY_SERVER_PID=$!
  local deadline=$((SECONDS + 30))
  until STORY_SERVER_URL=$(sed -n 's/^lumorel-server listening on //p' "$STORY_OUT/server.log") && [ -n "$STORY_SERVER_URL" ]; do
    kill -0 "$STORY_SERVER_PID" 2> /dev/null || story_fail "lumorel-server exited: $(cat "$STORY_OUT/server.log")"
    [ $SECONDS -lt $deadline ] || story_fail "lumorel-server did not start listening within 30s"
    sleep 0.1
  done
  story_step "lumorel-server listening on $STORY_SERVER_URL, with its administration API (--admin-tokens admin-tokens)"
  story_step "  the cli lines below leave out --server $STORY_SERVER_URL --token-file admin-token"
}

story_make_app() {
  cp -r "$STORY_SOURCE/examples/hello-app" "$STORY_APP"
  jq --arg url "$STORY_SERVER_URL" --rawfile key "$STORY_OUT/keys/lumorel.public.pem" \
    --argjson timeout "$STORY_APP_READY_TIMEOUT_MS" '.plugins.Lumorel += {
      updateUrl: ($url + "/updates"), statsUrl: ($url + "/stats"), channelUrl: ($url + "/channel_self"),
      publicKey: $key, autoUpdate: "atBackground", appReadyTimeout: $timeout, autoDeletePrevious: true,
      autoDeleteFailed: false,  # keep the rolled-back v3 on disk so --inspect shows it in error
      osLogging: false}' "$STORY_SOURCE/examples/hello-app/app.config.json" > "$STORY_APP/app.config.json"
  story_step "app package copied; updateUrl $STORY_SERVER_URL/updates, the public key, autoUpdate atBackground, appReadyTimeout ${STORY_APP_READY_TIMEOUT_MS} ms"
}

story_start_shell() {
  "$STORY_SHELL" --app "$STORY_APP" --container "$STORY_CONTAINER" --test-probe "$STORY_REPORTS" --verbose \
    > "$STORY_PLUGIN_LOG" 2> "$STORY_SHELL_LOG" &
  STORY_SHELL_PID=$!
  story_step "lumorel-shell started on the app package (pid $STORY_SHELL_PID)"
}

# story_send background|foreground: what the desktop does when the window is hidden or shown again.
story_send() {
  local probe_line
  case "$1" in
    background) probe_line="event did-enter-background" ;;
    foreground) probe_line="event will-enter-foreground" ;;
  esac
  local before
  before=$(grep -cF "$probe_line" "$STORY_REPORTS" || true)
  story_step "lumorel-shell --send $1"
  "$STORY_SHELL" --app "$STORY_APP" --send "$1" > /dev/null 2>> "$STORY_OUT/send.log" ||
    story_fail "lumorel-shell --send $1 failed: $(tail -n 3 "$STORY_OUT/send.log")"
  STORY_QUIET=1 story_wait "the shell is in the $1" story_count_above "$probe_line" "$before"
}

story_count_above() { [ "$(grep -cF "$1" "$STORY_REPORTS" || true)" -gt "$2" ]; }

story_stop() {
  local pid
  for pid in "$STORY_SHELL_PID" "$STORY_SERVER_PID"; do
    [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null || continue
    kill -TERM "$pid" 2> /dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
}

# run_story_in_browser_test: the story with the browser tests' tools and folder (tests/browser/lib.sh),
# failing the test with its timeline, page reports and plug-in log when it does not complete.
run_story_in_browser_test() {
  STORY_SHELL="$LUMOREL_SHELL"
  STORY_BUNDLE_TOOL="$BUNDLE_TOOL"
  STORY_SERVER="$SERVER_TOOL"
  STORY_OUT="$WORK/story"
  STORY_STAGE_SECONDS=60
  if ! run_update_story > "$WORK/timeline.out" 2>&1; then
    cat "$WORK/timeline.out" >&2
    RESULTS="$STORY_OUT/page-reports.txt" SHELL_LOG="$STORY_OUT/plugin.log" fail "the story did not complete"
  fi
}
