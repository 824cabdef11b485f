#!/usr/bin/env bash
# A clang syntax-only pass with the thread-safety analysis over every engine source that uses the lock
# annotations (itself or through its own header), so a guarded field touched without its mutex fails
# the unit label even though the product is built with g++.
# Usage: thread_safety_check.sh <src dir> [clang++]
set -euo pipefail
src="$1"
clang="${2:-clang++}"
mapfile -t sources < <(grep -rl --include='*.h' --include='*.cpp' 'platform/thread_annotations\.h' "$src/LumorelPlugin" |
  sed 's/\.h$/.cpp/' | sort -u | while read -r f; do if [ -f "$f" ]; then echo "$f"; fi; done)
if [ ${#sources[@]} -eq 0 ]; then
  echo "no annotated sources under $src/LumorelPlugin" >&2
  exit 1
fi
printf 'checking %s\n' "${sources[@]}"
exec "$clang" -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I"$src" "${sources[@]}"
