#!/usr/bin/env bash
# Fails, naming each file, when a C++ source that git tracks is not as clang-format (.clang-format)
# would write it. Mend with: clang-format -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c')
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "not formatted (clang-format -i):" "${bad[@]}"
  exit 1
fi
echo "${#files[@]} files formatted"
