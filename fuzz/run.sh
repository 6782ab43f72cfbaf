#!/usr/bin/env bash
# Fuzzes one target with libFuzzer:  fuzz/run.sh TARGET [SECONDS]   (default 60 seconds)
#
# Builds the target with clang (ASan + UBSan, coverage on all of quill's code) in build-fuzz/
# (or $QUILL_FUZZ_BUILD), starts from the committed seeds in fuzz/corpus/TARGET, keeps the
# inputs it finds in <build>/corpus/TARGET and writes a crashing input to
# <build>/crashes/TARGET/. Fails when the target crashes, leaks, hangs (10 s per input), makes
# a single allocation larger than the budgets of the code under test allow (16 MiB: documents
# are read up to 4 MiB, archive entries inflate up to 4 MiB, frames hold up to 2 MiB), or
# grows past 512 MiB resident (a run's 64 MiB, times ASan's shadow and a 32 MiB quarantine).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?usage: fuzz/run.sh TARGET [SECONDS]}"
seconds="${2:-60}"
build="${QUILL_FUZZ_BUILD:-$root/build-fuzz}"
cc="${QUILL_FUZZ_CC:-clang-16}"
cxx="${QUILL_FUZZ_CXX:-clang++-16}"

if ! command -v "$cxx" >/dev/null; then
  echo "fuzz/run.sh: $cxx not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
if [ ! -d "$root/fuzz/corpus/$target" ]; then
  echo "fuzz/run.sh: no corpus directory fuzz/corpus/$target" >&2
  exit 1
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  # libstdc++ 12 offers std::expected only when __cpp_concepts says 202002L; clang 16
  # implements what that value stands for (conditionally trivial special members) but still
  # reports 201907L.
  concepts="-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L"
  sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize $concepts" \
    -DQUILL_WERROR=OFF -DQUILL_RENDER=OFF -DQUILL_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target "$target" -j 2 >/dev/null

corpus="$build/corpus/$target"
crashes="$build/crashes/$target"
mkdir -p "$corpus" "$crashes"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=32}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
nice -n 10 "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -malloc_limit_mb=16 \
  -rss_limit_mb=512 -print_final_stats=1 -artifact_prefix="$crashes/" \
  "$corpus" "$root/fuzz/corpus/$target"
