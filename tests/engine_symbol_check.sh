#!/usr/bin/env bash
# Fails when the engine archive needs a symbol from SQLite, curl, OpenSSL, libzip, zlib, libdeflate,
# brotli, libsecret, GLib, GTK or WebKitGTK: the engine reaches those only through the platform
# interfaces, whose Linux implementations live in a library of their own.
# Usage: engine_symbol_check.sh <engine archive> [nm]
set -euo pipefail
archive="$1"
nm="${2:-nm}"
forbidden='^(sqlite3_|curl_|EVP_|RSA_|OPENSSL_|RAND_|BIO_|PEM_|ERR_|SSL_|X509_|HMAC|SHA[0-9]+_|AES_|CRYPTO_|zip_|inflate|deflate|crc32|adler32|z_|libdeflate_|Brotli|secret_|g_|gtk_|gdk_|webkit_|soup_)'
undefined=$("$nm" -u "$archive" | awk '$1 == "U" { print $2 }' | sort -u)
if [ -z "$undefined" ]; then
  echo "no undefined symbols read from $archive; is it the engine archive?" >&2
  exit 1
fi
leaks=$(grep -E "$forbidden" <<<"$undefined" || true)
if [ -n "$leaks" ]; then
  echo "the engine archive needs symbols from a library it must reach only through the platform interfaces:" >&2
  for symbol in $leaks; do
    # Name the object file that needs it, so the leak is found without a second search.
    "$nm" -u -A "$archive" | awk -v s="$symbol" '$NF == s { print "  " $0 }' >&2
  done
  exit 1
fi
echo "$(wc -l <<<"$undefined") undefined symbols in $(basename "$archive"), none from a platform library"
