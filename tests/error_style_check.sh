#!/usr/bin/env bash
# Fails when a source reports an error other than through Status/StatusOr (or, where the caller is
# told of a thrown error as such, an exception type of its own): a std::string* out-parameter beside a
# bool or optional result, a thrown std::string, or a std::variant whose last alternative is the error
# text. Comments are not read.
# Usage: error_style_check.sh <folder>...
set -euo pipefail
source "$(dirname "$0")/check_common.sh"
require_folders "$@"

# Lines let through all the same (each entry: a path ending and a piece of the line it allows). Keep
# it empty: an exception here is an error path that a caller cannot branch on.
allowed=()

patterns=(
  '(?<!const )(?<!const)\bstd::string\s*\*\s*\w+\s*(=\s*nullptr\s*)?[,)]'  # an out-text parameter
  '\bthrow\s+std::string\b'                                               # a thrown text
  '\bvariant<[^;]*,\s*std::string\s*>'                                    # a value or a text
)
joined=$(IFS='|'; echo "${patterns[*]}")
# Lines whose code (before any // comment) matches.
found=$(grep -rnP --include='*.cpp' --include='*.h' "^(?:(?!//).)*?(?:$joined)" "$@" || true)
left=""
while IFS= read -r line; do
  [ -z "$line" ] && continue
  keep=1
  for entry in "${allowed[@]}"; do
    path=${entry%%|*}
    piece=${entry#*|}
    file=${line%%:*}
    if [[ "$file" == *"$path" && "$line" == *"$piece"* ]]; then
      keep=0
      break
    fi
  done
  [ $keep -eq 1 ] && left+="$line"$'\n'
done <<< "$found"
if [ -n "$left" ]; then
  echo "errors reported past Status/StatusOr (use a Status, or StatusOr<T>, instead):" >&2
  printf '%s' "$left" >&2
  exit 1
fi
echo "every error in $* goes through Status/StatusOr"
