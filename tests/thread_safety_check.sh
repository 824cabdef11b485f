#!/usr/bin/env bash
# The lock annotations are checked by clang (g++ ignores them): a syntax-only pass with the
# thread-safety analysis over every source that takes a lock (itself or through its own header), so a
# guarded field touched without its mutex fails the unit label even though the product is built with
# g++. Locks must be the annotated Mutex and MutexLock of platform/thread_annotations.h: a plain
# standard mutex or lock in these folders would escape the analysis, so it fails the check too.
# Each source is compiled with the include paths and definitions the build gives it
# (compile_commands.json), so the GTK and server sources see their libraries' headers.
# Usage: thread_safety_check.sh <build dir> <clang++> <folder>...
set -euo pipefail
build="$1"
clang="$2"
shift 2
source "$(dirname "$0")/check_common.sh"
require_compile_commands "$build"
require_folders "$@"
commands="$build/compile_commands.json"

plain=$(grep -rnE 'std::(mutex|recursive_mutex|timed_mutex|shared_mutex|lock_guard|unique_lock|scoped_lock|shared_lock|condition_variable)\b' \
          "$@" --include='*.cpp' --include='*.h' | grep -v 'platform/thread_annotations\.h:' || true)
if [ -n "$plain" ]; then
  echo "plain standard locks (use Mutex and MutexLock of platform/thread_annotations.h):" >&2
  echo "$plain" >&2
  exit 1
fi

mapfile -t sources < <(grep -rlE --include='*.h' --include='*.cpp' \
    'platform/thread_annotations\.h|\bMutex(Lock)?\b|LUMOREL_(GUARDED_BY|REQUIRES|EXCLUDES)' "$@" |
  grep -v 'platform/thread_annotations\.h$' | sed 's/\.h$/.cpp/' | sort -u |
  while read -r f; do if [ -f "$f" ]; then realpath "$f"; fi; done)
if [ ${#sources[@]} -eq 0 ]; then
  echo "no annotated sources under $*" >&2
  exit 1
fi

# One clang run per set of flags: the include paths and definitions of each source's build command
# (sources the build does not compile get the source root's).
root=$(cd "$(dirname "$0")/.." && pwd)
groups=$(mktemp -d)
trap 'rm -rf "$groups"' EXIT
python3 - "$commands" "$root/src" "$groups" "${sources[@]}" <<'EOF'
import hashlib, json, os, shlex, sys
commands, src, out, sources = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
by_file = {}
for entry in json.load(open(commands)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    args = entry.get("arguments") or shlex.split(entry["command"])
    flags, i = [], 0
    while i < len(args):
        a = args[i]
        if a in ("-I", "-isystem", "-D"):
            value = args[i + 1]
            if a != "-D" and not os.path.isabs(value):
                value = os.path.join(entry["directory"], value)
            flags += [a, value]
            i += 2
            continue
        if a.startswith("-I") or a.startswith("-D"):
            value = a[2:]
            if a.startswith("-I") and not os.path.isabs(value):
                value = os.path.join(entry["directory"], value)
            flags.append(a[:2] + value)
        i += 1
    by_file[path] = flags
groups = {}
for source in sources:
    flags = by_file.get(source, ["-I" + src])
    groups.setdefault(tuple(flags), []).append(source)
for n, (flags, files) in enumerate(sorted(groups.items())):
    with open(os.path.join(out, "%02d.flags" % n), "w") as f:
        f.write("\n".join(flags) + "\n")
    with open(os.path.join(out, "%02d.files" % n), "w") as f:
        f.write("\n".join(files) + "\n")
EOF

status=0
for list in "$groups"/*.files; do
  mapfile -t files < "$list"
  mapfile -t flags < <(grep -v "^$" "${list%.files}.flags" || true)
  printf 'checking %s\n' "${files[@]}"
  "$clang" -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety "${flags[@]}" "${files[@]}" || status=1
done
exit $status
