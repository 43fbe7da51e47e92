#!/usr/bin/env bash
# Cross-compiles the Windows executable with mingw-w64 into build-windows/
# (or $BUILD_DIR) and packs dist/MorvaneMcp-<version>-win64.zip and the MCP
# Bundle dist/MorvaneMcp-<version>-win64.mcpb (validated and packed by the
# bundle tool pinned in packaging/windows/mcpb/package-lock.json).
# --with-tests also builds every test program; listing their tests runs them under Wine.
# The pinned SQLite and zstd sources and their static libraries stay in the
# build folder, so later runs rebuild only what changed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-windows}"
with_tests=0
[ "${1:-}" = --with-tests ] && with_tests=1

"$root/scripts/deps.sh" windows

# Upstream sources, fetched by integrity hash from the lock file; --ignore-scripts:
# no package code runs, only the C files are used.
source "$root/scripts/pinned-npm.sh"
sources="$build/sources"
install_pinned "$root/cmake/windows-sources" "$sources" --ignore-scripts

source "$root/scripts/wine-env.sh"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DMORVANE_WINDOWS_SOURCES="$sources/node_modules" >/dev/null
if [ "$with_tests" -eq 1 ]; then
  # Listing the tests runs each program under Wine. A caller that runs them
  # afterwards (test.sh) starts Wine itself and stops it when it is done.
  if [ -z "${MORVANE_WINE_UP:-}" ]; then
    start_wine
    trap stop_wine EXIT
  fi
  cmake --build "$build" --parallel "$(nproc)"
else
  cmake --build "$build" --parallel "$(nproc)" --target MorvaneMcp
fi

# The executable must need no DLL beyond Windows' own.
x86_64-w64-mingw32-objdump -p "$build/MorvaneMcp.exe" | awk '/DLL Name:/ { print $3 }' | while read -r dll; do
  case "${dll,,}" in
    kernel32.dll|user32.dll|advapi32.dll|shell32.dll|bcrypt.dll|crypt32.dll|msvcrt.dll|ws2_32.dll|ole32.dll|\
    api-ms-win-*) ;;
    *) echo "MorvaneMcp.exe depends on $dll, which Windows does not ship" >&2; exit 1 ;;
  esac
done

version="$(sed -n 's/^project(MorvaneMcp VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
dist="$root/dist"
stage="$build/dist/MorvaneMcp-$version-win64"
rm -rf "$stage"
mkdir -p "$stage" "$dist"
cp "$build/MorvaneMcp.exe" "$root/packaging/windows/config.json" "$root/packaging/windows/README.txt" "$stage/"
zip_file="$dist/MorvaneMcp-$version-win64.zip"
rm -f "$zip_file"
(cd "$stage/.." && zip -q -X -r "$zip_file" "$(basename "$stage")")
# The MCP Bundle: the executable, its manifest (server type "binary", the data
# root as an optional folder the client asks for), the icon as a PNG file, the
# example configuration and the Chinese README.txt.
tools="$build/mcpb-tools"
install_pinned "$root/packaging/windows/mcpb" "$tools"
mcpb=("$tools/node_modules/.bin/mcpb")
bundle="$build/dist/MorvaneMcp-$version-win64-mcpb"
rm -rf "$bundle"
mkdir -p "$bundle"
cp "$build/MorvaneMcp.exe" "$root/packaging/windows/config.json" "$root/packaging/windows/README.txt" "$bundle/"
sed "s/@VERSION@/$version/" "$root/packaging/windows/manifest.json" >"$bundle/manifest.json"
# The icon the server sends in its data URI, from the bytes compiled into it.
node -e 'const fs = require("fs");
         const bytes = fs.readFileSync(process.argv[1], "utf8").match(/0x[0-9a-fA-F]{2}/g).map((b) => parseInt(b, 16));
         fs.writeFileSync(process.argv[2], Buffer.from(bytes));' "$root/src/mcp/icon.inc" "$bundle/icon.png"
"${mcpb[@]}" validate "$bundle/manifest.json" >&2
bundle_file="$dist/MorvaneMcp-$version-win64.mcpb"
rm -f "$bundle_file"
"${mcpb[@]}" pack "$bundle" "$bundle_file" >&2
echo "[build-windows] $build/MorvaneMcp.exe, $zip_file, $bundle_file" >&2
