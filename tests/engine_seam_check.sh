#!/usr/bin/env bash
# Fails when the engine and plug-in sources reach the system past the platform seam: files are opened,
# examined and changed through FileSystem, random bytes come from the one random source, threads from
# the dispatcher, and time and pauses from the clock or the dispatcher, so that the fakes, the manual
# clock and the fault-injecting file system reach every such step.
# Usage: engine_seam_check.sh <folder>...
set -euo pipefail
source "$(dirname "$0")/check_common.sh"
require_folders "$@"
disk='exists|is_regular_file|is_directory|is_symlink|is_empty|file_size|remove|remove_all|rename|copy|copy_file|create_directory|create_directories|create_symlink|create_hard_link|directory_iterator|recursive_directory_iterator|status|symlink_status|last_write_time|space|canonical|weakly_canonical|read_symlink|temp_directory_path|current_path|resize_file|permissions'
patterns=(
  '::open\(|\bfopen\(|std::[io]?fstream\b'                                        # files
  "(std::filesystem|\bfs)::($disk)\b"                                              # the disk by name
  'RAND_bytes'                                                                     # random bytes
  'std::j?thread\b|std::async\b|pthread_create'                                   # threads
  'sleep_for|sleep_until|\busleep\(|\bnanosleep\('                                 # pauses
  '(steady_clock|system_clock|high_resolution_clock|file_clock|utc_clock)::now|clock_gettime|gettimeofday|\btime\((nullptr|NULL|0)?\)'  # time
)
joined=$(IFS='|'; echo "${patterns[*]}")
found=$(grep -rnE "$joined" "$@" --include='*.cpp' --include='*.h' || true)
if [ -n "$found" ]; then
  echo "system calls past the platform seam:" >&2
  echo "$found" >&2
  exit 1
fi
echo "no system call past the platform seam in $*"
