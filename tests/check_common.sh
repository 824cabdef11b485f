# Shared by the checks in this folder (sourced): the argument checks they all make.

# Fails unless every argument is a folder.
require_folders() {
  if [ $# -eq 0 ]; then
    echo "no folder given" >&2
    exit 2
  fi
  local folder
  for folder in "$@"; do
    if [ ! -d "$folder" ]; then
      echo "no such folder: $folder" >&2
      exit 2
    fi
  done
}

# Fails unless the build folder holds the compile commands the clang checks read.
require_compile_commands() {
  if [ ! -f "$1/compile_commands.json" ]; then
    echo "no $1/compile_commands.json: configure with CMAKE_EXPORT_COMPILE_COMMANDS=ON" >&2
    exit 2
  fi
}
