#!/usr/bin/env bash
# CI: fuzzes every target for a short bounded time, one after the other. The targets share one
# budget, BUDGET seconds in all (default $QUILL_FUZZ_BUDGET or 300), so CI's time does not grow
# with their number; longer runs are a developer's step (fuzz/run.sh TARGET SECONDS) whose new
# corpus inputs are merged and committed. A crash, leak, hang, oversized allocation or memory
# growth past run.sh's limits fails the run; the input is left in build-fuzz/crashes/<target>/. Corpus replay itself runs as CTest
# tests (label "fuzz") in every build.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
budget="${1:-${QUILL_FUZZ_BUDGET:-300}}"
dirs=("$root"/fuzz/corpus/*/)
seconds=$((budget / ${#dirs[@]}))
if [ "$seconds" -lt 5 ]; then seconds=5; fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
for dir in "${dirs[@]}"; do
  target="$(basename "$dir")"
  echo "== $target ($seconds s)"
  status=0
  "$root/fuzz/run.sh" "$target" "$seconds" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "fuzz/ci.sh: $target failed (status $status); input in build-fuzz/crashes/$target/" >&2
    exit 1
  fi
  grep -E "^stat::(number_of_executed_units|new_units_added|peak_rss_mb)" "$log" || true
done
