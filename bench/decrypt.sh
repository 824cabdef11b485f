#!/usr/bin/env bash
# Installing an encrypted bundle: decrypt in place and hash, against `openssl enc -d -aes-128-cbc`
# followed by a hash of the decrypted file, on the same data in the same run, with two yardsticks:
# coreutils' `sha256sum` and the faster `openssl dgst -sha256` (several times faster on CPUs with
# SHA extensions). Builds the release tree, makes 50 MB and 200 MB encrypted archives with the
# standard openssl tool, runs each side several times (best time counts) and fails when ours takes
# more than 0.7x the first yardstick, more than 0.5x the second, or peaks at 32 MB of resident memory.
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS="${RUNS:-5}"
SIZES_MB="${SIZES_MB:-50 200}"
MAX_RATIO="0.7"
MAX_RATIO_DGST="0.5"
MAX_RSS_KB=$((32 * 1024))

cmake --preset release >/dev/null
cmake --build --preset release -j2 --target decrypt_bench >/dev/null
BENCH="$PWD/build/release/bench/decrypt_bench"

work="$(mktemp -d "${TMPDIR:-/tmp}/decrypt-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

openssl genrsa -out owner.pem 2048 2>/dev/null
openssl rsa -in owner.pem -RSAPublicKey_out -out owner.pub.pem 2>/dev/null
key_hex="$(openssl rand -hex 16)"
iv_hex="$(openssl rand -hex 16)"
python3 -c "import sys;sys.stdout.buffer.write(bytes.fromhex('$key_hex'))" > aes.key
openssl pkeyutl -sign -inkey owner.pem -pkeyopt rsa_padding_mode:pkcs1 -in aes.key -out aes.key.signed
session_key="$(python3 -c "import base64;print(base64.b64encode(bytes.fromhex('$iv_hex')).decode())"):$(base64 -w0 aes.key.signed)"

now() { date +%s.%N; }
# Arithmetic on decimals (awk is always there; bc may not be).
calc() { awk "BEGIN { print $1 }"; }
less_than() { awk "BEGIN { exit !($1 < $2) }"; }
# standard_secs <hash command>: seconds for `openssl enc -d` of the archive and the hash of the result
# (which must be the plain archive's digest).
standard_secs() {
  cp archive.enc std.bin
  local t0 t1 digest
  t0="$(now)"
  openssl enc -d -aes-128-cbc -K "$key_hex" -iv "$iv_hex" -in std.bin -out std.dec
  digest="$($1 std.dec | cut -d' ' -f1)"
  t1="$(now)"
  rm -f std.bin std.dec
  [ "$digest" = "$expected" ] || { echo "openssl enc + $1 gave $digest, expected $expected" >&2; exit 1; }
  calc "$t1 - $t0"
}
fail=0
printf '%-8s %-10s %-12s %-8s %-12s %-8s %-10s\n' size ours_s enc+sha256sum ratio enc+dgst ratio peak_rss
for size in $SIZES_MB; do
  head -c "$((size * 1024 * 1024))" /dev/urandom > plain.bin
  expected="$(sha256sum plain.bin | cut -d' ' -f1)"
  openssl enc -aes-128-cbc -K "$key_hex" -iv "$iv_hex" -in plain.bin -out archive.enc
  rm -f plain.bin
  best_ours=""; best_std=""; best_dgst=""; peak=0
  for _ in $(seq "$RUNS"); do
    # Ours: in place, fused decryption and hashing.
    cp archive.enc ours.bin
    read -r secs digest rss < <("$BENCH" ours.bin owner.pub.pem "$session_key")
    [ "$digest" = "$expected" ] || { echo "decrypt_bench gave $digest, expected $expected" >&2; exit 1; }
    [ "$rss" -gt "$peak" ] && peak="$rss"
    # The standard tools: decrypt, then hash the decrypted file, with each yardstick's hasher.
    std_secs="$(standard_secs "sha256sum")"
    dgst_secs="$(standard_secs "openssl dgst -sha256 -r")"
    rm -f ours.bin
    if [ -z "$best_ours" ] || less_than "$secs" "$best_ours"; then best_ours="$secs"; fi
    if [ -z "$best_std" ] || less_than "$std_secs" "$best_std"; then best_std="$std_secs"; fi
    if [ -z "$best_dgst" ] || less_than "$dgst_secs" "$best_dgst"; then best_dgst="$dgst_secs"; fi
  done
  ratio="$(awk "BEGIN { printf \"%.3f\", $best_ours / $best_std }")"
  ratio_dgst="$(awk "BEGIN { printf \"%.3f\", $best_ours / $best_dgst }")"
  printf '%-8s %-10.3f %-12.3f %-8s %-12.3f %-8s %-10s\n' "${size}MB" "$best_ours" "$best_std" "$ratio" \
    "$best_dgst" "$ratio_dgst" "$((peak / 1024))MB"
  if less_than "$MAX_RATIO" "$ratio"; then echo "ratio $ratio above $MAX_RATIO" >&2; fail=1; fi
  if less_than "$MAX_RATIO_DGST" "$ratio_dgst"; then echo "ratio $ratio_dgst against enc+dgst above $MAX_RATIO_DGST" >&2; fail=1; fi
  if [ "$peak" -ge "$MAX_RSS_KB" ]; then echo "peak resident memory ${peak} KiB at or above $MAX_RSS_KB KiB" >&2; fail=1; fi
  rm -f archive.enc
done
exit "$fail"
