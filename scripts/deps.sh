#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# only those that are missing. Safe to run again; does nothing when all are present.
# `deps.sh windows` also installs the cross compiler, Wine, and zip and unzip
# for the Windows build's archives.
set -euo pipefail

packages=(build-essential cmake pkg-config libsqlite3-dev libzstd-dev
          nlohmann-json3-dev libssl-dev libgtest-dev
          unicode-data bzip2 sqlite3 tzdata)
if [ "${1:-}" = windows ]; then
  # wine64-preloader: without it Wine's loader runs as a plain program whose
  # randomly placed heap now and then covers the address Windows programs keep
  # their shared system data at; Wine then exits with code 1 before the
  # program starts, and with WINEDEBUG=-all says nothing (about one start in
  # 7,000). The preloader reserves Wine's fixed addresses before anything else
  # is mapped.
  packages+=(g++-mingw-w64-x86-64-posix wine wine64 wine64-preloader zip unzip)
fi
# The sanitized build and the fuzz targets: clang with its sanitizer and
# libFuzzer runtimes, and the symbolizer that names frames in their reports.
packages+=(clang-15 libclang-common-15-dev llvm-15)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
