# Shared by the SecureStorage browser tests (after lib.sh): run_role <role> runs the shell once on the
# secure_storage page playing that part of the story (see pages/secure_storage/storage.js) until the
# page reports "done", then ends it with --send terminate. $secret is the text the page stores.
run_role() {
  echo "window.storageRole = '$1'; window.secretValue = '$secret';" > "$PACKAGE/public/plan.js"
  cp "$BROWSER_DIR/../../web/secure-storage.js" "$PACKAGE/public/"
  : > "$RESULTS"
  start_shell
  wait_for "$RESULTS" '"step":"done"' 60
  refute_line '"step":"error"'
  local status
  status=$(send_to_shell --send terminate)
  [ "$status" = 0 ] || fail "--send terminate exited $status"
  wait_exit 30
  cat "$WORK/shell.out" "$SHELL_LOG" >> "$WORK/all-logs.txt"
}
