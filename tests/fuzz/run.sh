#!/usr/bin/env bash
# Runs the libFuzzer targets from their seed corpora in the sanitized build
# (AddressSanitizer and UBSan) and prints executions, coverage and the outcome
# of each. A crash, a broken property, a leak or an input that takes longer
# than the time limit fails the run; the input is left in
# build-sanitize/fuzz/<target>/ and replays with `<target>_fuzz <file>`.
#
#   tests/fuzz/run.sh [--seconds N | --minutes N] [--parallel N] [target...]
#
# Defaults: 20 seconds per target, one target at a time, every target. Inputs
# that find new coverage accumulate in build-sanitize/fuzz/<target>/corpus and
# are read again by the next run; the committed seeds stay as they are.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${SANITIZE_BUILD_DIR:-$root/build-sanitize}"

all=(handle_line app_config time keyword xml render message_body room_members export_name json_writer)
seconds=20
parallel=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --minutes) seconds=$(( $2 * 60 )); shift 2 ;;
    --parallel) parallel="$2"; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

builds=()
for t in "${targets[@]}"; do builds+=("${t}_fuzz"); done
"$root/scripts/sanitize_build.sh" "${builds[@]}" >/dev/null

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

# Inputs up to this many bytes; the text readers get room for long bodies.
max_len() {
  case "$1" in
    xml|render|message_body|room_members|json_writer) echo 65536 ;;
    *) echo 4096 ;;
  esac
}

run_one() {
  local t="$1" work="$build/fuzz/$1"
  rm -rf "$work/artifacts"
  mkdir -p "$work/corpus" "$work/artifacts"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$t")"
              -print_final_stats=1 -artifact_prefix="$work/artifacts/")
  [ -f "$root/tests/fuzz/$t.dict" ] && args+=(-dict="$root/tests/fuzz/$t.dict")
  if "$build/tests/fuzz/${t}_fuzz" "${args[@]}" "$work/corpus" "$root/tests/fuzz/$t" >"$work/log" 2>&1; then
    echo ok >"$work/outcome"
  else
    echo FAILED >"$work/outcome"
  fi
}

running=0
for t in "${targets[@]}"; do
  rm -f "$build/fuzz/$t/outcome"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

final_stat() { sed -n "s/^stat::$2: *//p" "$1" | tail -1; }
printf '| target | seconds | executions | edges | features | corpus | outcome |\n'
printf '|---|---:|---:|---:|---:|---:|---|\n'
failed=0
for t in "${targets[@]}"; do
  work="$build/fuzz/$t"
  outcome="$(cat "$work/outcome" 2>/dev/null || echo FAILED)"
  # The last status line: "#N  DONE cov: E ft: F corp: C/…".
  status="$(grep -E '^#[0-9]+' "$work/log" | tail -1 || true)"  # none when it failed on a seed
  edges="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")"
  features="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")"
  corpus="$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$status")"
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$t" "$seconds" "$(final_stat "$work/log" number_of_executed_units)" \
    "${edges:-?}" "${features:-?}" "${corpus:-?}" "$outcome"
  if [ "$outcome" != ok ]; then
    failed=1
    {
      echo "== $t failed; its log ends:"
      tail -40 "$work/log"
      ls "$work/artifacts"/* 2>/dev/null | sed 's/^/   input left: /'
    } >&2
  fi
done
exit "$failed"
