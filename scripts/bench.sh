#!/usr/bin/env bash
# Runs every benchmark program that was built.
set -euo pipefail
build=${1:-build}
for b in $(find "$build/bench" -type f -executable -name '*_bench' | sort); do
  echo "== $b"
  "$b"
done
