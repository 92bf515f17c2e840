#!/usr/bin/env bash
# Formats the C++ sources with the committed .clang-format; "format.sh --check" changes nothing
# and fails, naming the files, when any differs from the format (CI runs it so). The generated
# printable-character table keeps the layout of its generator.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.inc' |
  grep -vxF -e internal/textx/print_table.inc)
if [ "${1:-}" = --check ]; then
  bad=()
  for f in "${files[@]}"; do
    "$clang_format" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done
  if ((${#bad[@]})); then
    echo "format: these files differ from .clang-format (run scripts/format.sh):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files as .clang-format says"
else
  "$clang_format" -i "${files[@]}"
fi
