#!/usr/bin/env bash
# Benchmark, run on demand (never in CI). Builds the server and make_history in
# Release into build-bench/ (or $BENCH_BUILD_DIR), writes a generated history of
# 2,000,000 messages (--messages N for another size) over 3,000 chats once into
# bench/data/ (git-ignored; one folder per size; delete it to write it again),
# then runs bench/driver.mjs: one server process timed tool call by tool call
# against the sqlite3 shell on the same files.
# The report goes to standard output and to bench/results-<time>.txt.
# Other options after the script name are passed to the driver, for example
#   bench/run.sh --messages 10000000 --runs 3 --export-runs 1 --mixed 2000
# BENCH_REV=<commit> measures that commit instead of the working tree: it is
# unpacked with git archive and built beside the working tree's build, so
# uncommitted edits in src/ do not reach the measurement.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
messages=2000000
driver_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --messages)
      [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] || { echo "bench/run.sh: --messages needs a number" >&2; exit 2; }
      messages="$2"
      shift 2
      ;;
    *)
      driver_args+=("$1")
      shift
      ;;
  esac
done

for tool in cmake node sqlite3; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool is not installed" >&2; exit 1; }
done

source="$root"
if [ -n "${BENCH_REV:-}" ]; then
  rev="$(git -C "$root" rev-parse --short "$BENCH_REV")"
  source="$build/source-$rev"
  if [ ! -f "$source/CMakeLists.txt" ]; then
    rm -rf "$source"
    mkdir -p "$source"
    git -C "$root" archive "$rev" | tar -x -C "$source"
  fi
  build="$build/build-$rev"
fi

echo "[bench] building $source into $build" >&2
cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target MorvaneMcp make_history --parallel "$(nproc)" >&2

source "$root/bench/history.sh"
bench_history "$build/make_history" "$messages"

# The server sits in the build folder; revisions from just after the layers
# became libraries put it in src/ below it.
server="$build/MorvaneMcp"
[ -x "$server" ] || server="$build/src/MorvaneMcp"

out="$root/bench/results-$(date +%Y%m%d-%H%M%S).txt"
export BENCH_COMMAND="${BENCH_REV:+BENCH_REV=$BENCH_REV }bench/run.sh --messages $messages ${driver_args[*]}${BENCH_REV:+ (revision $rev)}"
node "$root/bench/driver.mjs" --server "$server" --root "$data" \
  --pinyin-table "$build/generated/pinyin_table.inc" "${driver_args[@]}" | tee "$out"
echo "[bench] report written to $out" >&2
