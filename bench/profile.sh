#!/usr/bin/env bash
# Profiles ONE tool call of the server under callgrind (startup excluded) on
# the benchmark history, and prints the most expensive functions.
#   bench/profile.sh TOOL 'ARGUMENTS_JSON' [TOP]
# e.g. bench/profile.sh search_group '{"name":"gsqyq"}'
# Uses the build and data that bench/run.sh made ($BENCH_BUILD_DIR, default build-bench/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
data="$(ls -d "$root"/bench/data/history-*/ | head -1)"
data="${data%/}"
tool="$1"
args="$2"
top="${3:-30}"
server="$build/MorvaneMcp"
[ -x "$server" ] || server="$build/src/MorvaneMcp"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

# The input stays open until the tool's reply is in: the server stops a call
# that is running when its input ends.
{
  printf '%s\n%s\n' \
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}' \
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"$tool\",\"arguments\":$args}}"
  for _ in $(seq 18000); do  # at most an hour, should the server end without a reply
    [ "$(grep -c '' "$out/reply.txt" 2>/dev/null || echo 0)" -lt 2 ] || break
    sleep 0.2
  done
} |
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" --toggle-collect="morvane::${tool}_tool*" \
    "$server" --config "$data/config.json" --data-root "$data" >"$out/reply.txt" 2>"$out/stderr.txt"
sed -n 2p "$out/reply.txt" | cut -c1-200
# An export leaves its file in the history's export folder: remove it.
file="$(sed -n 's/.*\\"file\\": \\"\([^\\]*\)\\".*/\1/p' "$out/reply.txt")"
if [ -n "$file" ]; then rm -f "$file"; fi
callgrind_annotate --inclusive=yes "$out/cg.out" 2>/dev/null | head -n "$((top + 25))" | cut -c1-200
