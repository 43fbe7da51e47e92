#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server on stdin/stdout.
# Without --config it serves a demo history written once into demo/.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
"$root/scripts/deps.sh"
"$root/scripts/build.sh" >&2

args=("$@")
has_config=0
for a in "${args[@]}"; do
  case "$a" in --config|--help|-h|--version|-V) has_config=1 ;; esac
done
if [ "$has_config" -eq 0 ]; then
  demo="$root/demo"
  if [ ! -f "$demo/config.json" ]; then
    echo "[run.sh] writing a demo history into $demo (once)" >&2
    rm -rf "$demo"
    "$root/build/make_history" "$demo" --messages 20000 --chats 60 --contacts 150 --seed 7 >&2
  fi
  args=(--config "$demo/config.json" "${args[@]}")
fi
exec "$root/build/MorvaneMcp" "${args[@]}"
