#!/usr/bin/env bash
# Fails when a C++ source differs from what the checked-in .clang-format makes of it.
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' 2>/dev/null ||
    find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
[ ${#sources[@]} -gt 0 ] || exit 0
clang-format --dry-run -Werror "${sources[@]}"
