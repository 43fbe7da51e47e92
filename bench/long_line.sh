#!/usr/bin/env bash
# Long request lines, run on demand (never in CI): builds the server and
# make_history in Release into build-bench/ (or $BENCH_BUILD_DIR), writes a
# small history once into bench/data/long-line/ (git-ignored), and runs
# bench/long_line.py: the server's answer to 40 MB request lines against
# Python's C JSON parser reading the same lines.
#   bench/long_line.sh [--runs N] [--mb N]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
for tool in cmake python3; do
  command -v "$tool" >/dev/null || { echo "bench/long_line.sh: $tool is not installed" >&2; exit 1; }
done
echo "[bench] building into $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target MorvaneMcp make_history --parallel 2 >&2

data="$root/bench/data/long-line"
if [ ! -f "$data/.complete" ]; then
  rm -rf "$data"
  "$build/make_history" "$data" --messages 100 --chats 5 --contacts 10 --seed 42 >&2
  touch "$data/.complete"
fi
python3 "$root/bench/long_line.py" --server "$build/MorvaneMcp" --root "$data" "$@"
