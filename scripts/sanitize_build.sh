#!/usr/bin/env bash
# Configures and builds the sanitized build into build-sanitize/ (or $SANITIZE_BUILD_DIR):
# clang-15 at -O1 with AddressSanitizer and UndefinedBehaviorSanitizer, the
# whole test suite, and the libFuzzer targets of tests/fuzz. One build serves
# the sanitized CTest run, the fuzz runs and the damaged-store runs.
# With --thread, the ThreadSanitizer build into build-tsan/ (or
# $TSAN_BUILD_DIR) instead, without the fuzz targets.
# Usage: scripts/sanitize_build.sh [--thread] [target...]   (no target: everything)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${SANITIZE_BUILD_DIR:-$root/build-sanitize}"
options=(-DMORVANE_SANITIZE=ON -DMORVANE_FUZZ=ON)
if [ "${1:-}" = --thread ]; then
  shift
  build="${TSAN_BUILD_DIR:-$root/build-tsan}"
  options=(-DMORVANE_TSAN=ON)
fi
cmake -S "$root" -B "$build" \
  -DCMAKE_CXX_COMPILER=clang++-15 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  "${options[@]}" -DMORVANE_WERROR=ON >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" --parallel "$(nproc)" "${targets[@]}"
