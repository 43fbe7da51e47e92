#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest: first
# the Linux build, then the same suite against the Windows build under Wine.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
"$root/scripts/deps.sh"
# The end-to-end tests through the official MCP client and through the MCP
# Inspector use the versions pinned in their lock files.
for pinned in sdk inspector; do
  (cd "$root/tests/$pinned" && npm ci --no-audit --no-fund --loglevel=error)
done
# Warnings are errors in the test build.
"$root/scripts/build.sh" -DMORVANE_WERROR=ON

# The code that reads outside message bodies (decompression, XML extraction,
# templates, rendering, the statistics' sender prefixes) and request lines also
# runs under AddressSanitizer and UBSan.
asan="$root/build-asan"
sanitized_tests=(message_body_test xmlutil_test render_test json_reader_test stats_test)
cmake -S "$root" -B "$asan" -DMORVANE_SANITIZE=ON -DMORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$asan" --parallel "$(nproc)" --target "${sanitized_tests[@]}"
for t in "${sanitized_tests[@]}"; do
  "$asan/$t" --gtest_brief=1
done

(cd "$root/build" && ctest --output-on-failure --parallel "$(nproc)")

# Windows: MorvaneMcp.exe and every test program cross-compiled with mingw-w64,
# the whole suite run again under Wine (CTest starts each .exe through it).
build="$root/build-windows"
source "$root/scripts/wine-env.sh"
"$root/scripts/deps.sh" windows
start_wine
trap stop_wine EXIT
"$root/scripts/build-windows.sh" --with-tests
cd "$build"
ctest --output-on-failure --parallel "$(nproc)"
