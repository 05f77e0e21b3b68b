#!/usr/bin/env bash
# Fails when a C++ source differs from what the checked-in .clang-format makes of it.
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -name '*.cpp' -o -name '*.h')
[ ${#sources[@]} -gt 0 ] || exit 0
clang-format --dry-run -Werror "${sources[@]}"
