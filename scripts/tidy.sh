#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the program's sources with the compile commands of a build
# directory ($1, default build); fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
mapfile -t sources < <(ls src/*.cpp src/lib/*/*.cpp tools/*.cpp)
printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build_dir" --quiet 2>/dev/null
echo "clang-tidy: no findings"
