#!/usr/bin/env bash
# clang-tidy with the repository's .clang-tidy over every source of the given folders that the build
# compiles, each with its build command (compile_commands.json); any finding fails. The build's
# precompiled header is g++'s and clang cannot read it, so it is left out of the commands: each
# source is read with its own includes.
# Findings in headers count only for the headers of these folders: the others are another scope's.
# Usage: clang_tidy_check.sh <build dir> <clang-tidy> <folder>...
set -euo pipefail
build="$1"
tidy="$2"
shift 2
source "$(dirname "$0")/check_common.sh"
require_compile_commands "$build"
require_folders "$@"
commands="$build/compile_commands.json"
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$commands" "$work" "$@" <<'EOF'
import json, os, re, shlex, sys
commands, out, folders = sys.argv[1], sys.argv[2], [os.path.realpath(f) + os.sep for f in sys.argv[3:]]
kept, files = [], []
for entry in json.load(open(commands)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if not any(path.startswith(f) for f in folders) or path in files:
        continue
    args = entry.get("arguments") or shlex.split(entry["command"])
    clean, skip = [], False
    for i, a in enumerate(args):
        if skip:
            skip = False
        elif a == "-include" and i + 1 < len(args) and "cmake_pch" in args[i + 1]:
            skip = True
        elif a != "-Winvalid-pch":
            clean.append(a)
    kept.append({"directory": entry["directory"], "file": path, "arguments": clean})
    files.append(path)
json.dump(kept, open(os.path.join(out, "compile_commands.json"), "w"))
open(os.path.join(out, "files"), "w").write("\n".join(sorted(files)) + "\n")
open(os.path.join(out, "headers"), "w").write("^(" + "|".join(re.escape(f) for f in folders) + ")")
EOF

count=$(grep -c . "$work/files" || true)
if [ "$count" -eq 0 ]; then
  echo "no compiled source under $*" >&2
  exit 1
fi
jobs=$(nproc)
if [ "$jobs" -gt 4 ]; then jobs=4; fi
echo "clang-tidy over $count sources ($jobs at a time)"
# --quiet drops the count of findings in headers outside the filter (the libraries' own).
if ! xargs -a "$work/files" -P "$jobs" -n 1 \
    "$tidy" --quiet -p "$work" --config-file="$root/.clang-tidy" --header-filter="$(cat "$work/headers")" \
    --warnings-as-errors='*' > "$work/log" 2>&1; then
  grep -E 'warning:|error:' -A3 "$work/log" >&2 || cat "$work/log" >&2
  exit 1
fi
echo "no finding"
