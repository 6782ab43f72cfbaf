#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over quill's own sources, using the compile
# commands of a build directory (default build/, made by `make build`). Extra arguments are
# passed to run-clang-tidy, e.g. a file pattern: scripts/lint.sh build src/net
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
shift || true
tidy="${CLANG_TIDY:-clang-tidy-16}"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json not found (run make build first)" >&2
  exit 1
fi
# libstdc++ 12 offers std::expected only when __cpp_concepts says 202002L; clang 16 implements
# what that value stands for but still reports 201907L; it knows C++23 as c++2b.
extra=(-extra-arg=-std=c++2b -extra-arg=-Wno-builtin-macro-redefined -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L
  -extra-arg=-Wno-unknown-warning-option)
pattern="${1:-^$(pwd)/(src|tools)/}"
run-clang-tidy-16 -clang-tidy-binary "$(command -v "$tidy")" -p "$build" -quiet -j "$(nproc)" "${extra[@]}" \
  "$pattern"
