#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the CTest suite on the
# Release build; the same suite on a build with AddressSanitizer and UBSan
# (clang, -O1), whose server the end-to-end, damaged-store and busy-store tests
# then run; each fuzz target for 20 seconds from its seed corpus; the tests that
# run the search index's thread under ThreadSanitizer; and the suite once more
# against the Windows build under Wine.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
"$root/scripts/deps.sh"
# The tests in Node run on a Node.js as new as the pinned tools need: the
# system's, or the pinned one that scripts/node.sh fetches (Debian 12 ships
# Node.js 18). Every build's CMake takes it from MORVANE_NODE; npm and npx run
# on it too.
MORVANE_NODE="$("$root/scripts/node.sh")"
export MORVANE_NODE
export PATH="$(dirname "$MORVANE_NODE"):$PATH"
# The end-to-end tests through the official MCP client and through the MCP
# Inspector use the versions pinned in their lock files.
for pinned in sdk client inspector; do
  (cd "$root/tests/$pinned" && npm ci --no-audit --no-fund --loglevel=error)
done

# Warnings are errors in the test builds.
"$root/scripts/build.sh" -DMORVANE_WERROR=ON
(cd "$root/build" && ctest --output-on-failure --parallel "$(nproc)")

"$root/scripts/sanitize_build.sh"
# The documentation checks ran above: the guide's examples are the output of the
# GCC-built history writer (clang draws some random names in another order),
# and the README's commands rebuild the Release build.
(cd "$root/build-sanitize" && UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --parallel "$(nproc)" -E '^(guide_examples|readme_commands)$')
"$root/tests/fuzz/run.sh" --seconds 20 --parallel "$(nproc)"

# ThreadSanitizer: the tests that run the search index's builder thread, in
# process (the index tests) or in the server they start (the end-to-end tests
# with the index on, and the busy-store test), and the ledger's threads that
# share out its pass over the store's pages.
tsan_tests=(search_index_test reading_tools_test directory_tools_test progress_e2e_test protocol_e2e_test
            startup_e2e_test paths_e2e_test busy_store_test store_pages_test)
"$root/scripts/sanitize_build.sh" --thread MorvaneMcp make_history "${tsan_tests[@]}"
for t in "${tsan_tests[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$root/build-tsan/$t" --gtest_brief=1
done

# Windows: MorvaneMcp.exe and every test program cross-compiled with mingw-w64,
# the whole suite run again under Wine (CTest starts each .exe through it).
build="$root/build-windows"
source "$root/scripts/wine-env.sh"
"$root/scripts/deps.sh" windows
start_wine
trap stop_wine EXIT
export MORVANE_WINE_UP=1
"$root/scripts/build-windows.sh" --with-tests
cd "$build"
ctest --output-on-failure --parallel "$(nproc)"
