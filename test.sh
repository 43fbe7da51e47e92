#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the CTest suite on the
# Release build; the same suite on a build with AddressSanitizer and UBSan
# (clang, -O1), whose server the end-to-end, damaged-store and busy-store tests
# then run; and each fuzz target for 20 seconds from its seed corpus.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
"$root/scripts/deps.sh"
# The end-to-end tests through the official MCP client and through the MCP
# Inspector use the versions pinned in their lock files.
for pinned in sdk inspector; do
  (cd "$root/tests/$pinned" && npm ci --no-audit --no-fund --loglevel=error)
done

# Warnings are errors in the test builds.
"$root/scripts/build.sh" -DMORVANE_WERROR=ON
(cd "$root/build" && ctest --output-on-failure --parallel "$(nproc)")

"$root/scripts/sanitize_build.sh"
(cd "$root/build-sanitize" && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure --parallel "$(nproc)")
"$root/tests/fuzz/run.sh" --seconds 20 --parallel "$(nproc)"
