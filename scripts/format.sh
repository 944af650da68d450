#!/usr/bin/env bash
# Formats the C++ sources with .clang-format; --check fails when a file is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.h' '*.inc')
if [[ "${1:-}" == "--check" ]]; then
  exec clang-format --dry-run --Werror $files
fi
exec clang-format -i $files
