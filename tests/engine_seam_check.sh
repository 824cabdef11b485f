#!/usr/bin/env bash
# Fails when the engine and plug-in sources reach the system past the platform seam: files are opened
# through FileSystem, random bytes come from the one random source, threads from the dispatcher and
# pauses from the clock or the dispatcher, so that the fakes and the fault-injecting file system reach
# every such step.
# Usage: engine_seam_check.sh <src/LumorelPlugin folder>
set -euo pipefail
folder="$1"
if [ ! -d "$folder" ]; then
  echo "no such folder: $folder" >&2
  exit 2
fi
found=$(grep -rnE '::open\(|RAND_bytes|std::thread\b|sleep_for' "$folder" --include='*.cpp' --include='*.h' || true)
if [ -n "$found" ]; then
  echo "system calls past the platform seam:" >&2
  echo "$found" >&2
  exit 1
fi
echo "no system call past the platform seam in $folder"
