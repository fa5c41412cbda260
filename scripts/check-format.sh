#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what clang-format (the repository's
# .clang-format) makes of it, and shows the difference.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${files[@]}"
