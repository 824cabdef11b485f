#!/usr/bin/env bash
# SecureStorage on a real but locked keyring: a text stored while it was unlocked is not read as
# absent once it is locked — get, keys and getPrefixedKeys reject with osError -25308 as set and
# remove do — and it reads back once the keyring is open again. The test locks a keyring of its own on
# a session bus of its own, so the keyring other tests share is never locked under them.
if [ -z "${LUMOREL_LOCKED_KEYRING_BUS:-}" ]; then
  export LUMOREL_LOCKED_KEYRING_BUS=1
  unset DBUS_SESSION_BUS_ADDRESS LUMOREL_BROWSER_DBUS
fi
source "$(dirname "$0")/lib.sh"

secret="locked-away-$$"
source "$(dirname "$0")/secure_storage_roles.sh"
secrets_call() {  # <method> <arguments as GVariant text>
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method "org.freedesktop.Secret.Service.$1" "$2"
}
default_collection() {
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.ReadAlias default | sed -n "s/^(objectpath '\(.*\)',)$/\1/p"
}
locked_property() {
  gdbus call --session --dest org.freedesktop.secrets --object-path "$1" \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked
}

# The plug-in logs to standard output (not the system log) so that the test can read its lines.
LUMOREL_CONFIG='{"autoUpdate":false,"osLogging":false}'
make_package secure_storage
run_role writer
expect_line '{"step":"keys","value":["empty","name","token"]}'
id_file="$WORK/container/Library/Application Support/Lumorel.deviceId"
first_id=$(cat "$id_file") || fail "no copy of the device id in the container"

collection=$(default_collection)
[ -n "$collection" ] || fail "no default keyring on the test's bus"
secrets_call Lock "['$collection']" > /dev/null || fail "the keyring could not be locked"
locked_property "$collection" | grep -q true || fail "the keyring did not lock"

run_role locked
osError='osError: An OS error occurred (-25308)'
expect_line "{\"step\":\"locked\",\"value\":[\"$osError\",\"$osError\",\"$osError\",\"$osError\",\"$osError\"]}"
# The device id outlives the locked keyring through the container's copy, so the keychain's refusal to
# store it is logged at info (green label), not as an error.
[ "$(cat "$id_file")" = "$first_id" ] || fail "the device id changed while the keyring was locked"
refusal=$(grep -F "Failed to save device ID to Keychain: -25308" "$WORK/shell.out") ||
  fail "the keychain's refusal of the device id was not logged"
case "$refusal" in $'\xF0\x9F\x9F\xA2'*) ;; *) fail "logged at another level than info: $refusal" ;; esac

# Unlocking needs the keyring's password, which the daemon takes on its control socket only at its
# start: a daemon started again with --unlock and --replace reopens the same keyring files.
printf '%s' lumorel-test-password |
  XDG_DATA_HOME="$keyring_home" gnome-keyring-daemon --replace --unlock --components=secrets --daemonize > /dev/null 2>&1 ||
  fail "the keyring daemon could not be restarted"
for _ in $(seq 100); do locked_property "$collection" 2>/dev/null | grep -q false && break; sleep 0.1; done
run_role again
expect_line "{\"step\":\"kept\",\"value\":\"$secret\"}"
echo "PASS"
