#!/usr/bin/env bash
# Runs the damaged-store test on the sanitized server for as many rounds as
# asked, from any seed (./test.sh runs its fixed 40 rounds):
#   tests/e2e/damaged_store.sh [--rounds N] [--seed S]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${SANITIZE_BUILD_DIR:-$root/build-sanitize}"
rounds=40
seed=20260101
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--seed S]" >&2; exit 2 ;;
  esac
done
"$root/scripts/sanitize_build.sh" damaged_store_test MorvaneMcp make_history >/dev/null
MORVANE_DAMAGE_ROUNDS="$rounds" MORVANE_DAMAGE_SEED="$seed" "$build/damaged_store_test" --gtest_brief=1
