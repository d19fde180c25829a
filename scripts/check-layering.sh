#!/bin/sh
# Fails, naming each offending line, when platform_linux/ includes anything of
# common/ other than common/base/ (its process entry, platform_main.cpp, may
# also include common/sc_main.h to call the controller).
#   check-layering.sh [SOURCE_ROOT]
root=${1:-.}
dir="$root/platform_linux"
[ -d "$dir" ] || { echo "check-layering: no $dir" >&2; exit 2; }

bad=$(cd "$root" && grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([.][.]/)*common/' platform_linux \
  | grep -vE '^[^:]+:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([.][.]/)*common/base/' \
  | grep -vE '^platform_linux/platform_main\.cpp:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"common/sc_main\.h"')
if [ -n "$bad" ]; then
  echo "$bad" | while IFS= read -r line; do
    echo "layering: $line: platform_linux/ may include only common/base/ of common/" >&2
  done
  exit 1
fi
exit 0
