#!/usr/bin/env bash
# Search index benchmark, run on demand (never in CI): builds the server and
# make_history in Release into build-bench/ (or $BENCH_BUILD_DIR), uses the
# generated history of bench/run.sh in bench/data/ (writing it once when it
# is missing: 3,000 chats, 3,000 contacts, seed 42), and runs
# bench/search_index.mjs on it. The index files go to bench/data/index-cache/.
#   bench/search_index.sh [--messages N] [--runs N] [--cases-only | --scoped | --live SECONDS [--wal]]
#   (N messages: 2000000 by default)
# --cases-only times only the search cases, on the copy and the index the last run left.
# --scoped times searches within a chat and a sender and a window around a
# moment, against the sqlite3 shell running the same statements.
# --live times searches once a second before, during and after a writer's
# commits on a fresh copy (in WAL mode with --wal).
# The report goes to standard output and to bench/results-index-<time>.txt.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
messages=2000000
runs=5
only=""
wal=""
while [ $# -gt 0 ]; do
  case "$1" in
    --messages) messages="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --cases-only) only="--cases-only"; shift ;;
    --scoped) only="--scoped"; shift ;;
    --live) only="--live $2"; shift 2 ;;
    --wal) wal="--wal"; shift ;;
    *) echo "bench/search_index.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
cache="$root/bench/data/index-cache"

for tool in cmake node sqlite3; do
  command -v "$tool" >/dev/null || { echo "bench/search_index.sh: $tool is not installed" >&2; exit 1; }
done
echo "[bench] building into $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target MorvaneMcp make_history --parallel 2 >&2

source "$root/bench/history.sh"
bench_history "$build/make_history" "$messages"
mkdir -p "$cache"

out="$root/bench/results-index-$(date +%Y%m%d-%H%M%S).txt"
export BENCH_COMMAND="bench/search_index.sh --messages $messages --runs $runs${only:+ $only}${wal:+ $wal}"
node "$root/bench/search_index.mjs" --server "$build/MorvaneMcp" --root "$data" --cache "$cache" --runs "$runs" $only $wal | tee "$out"
echo "[bench] report written to $out" >&2
