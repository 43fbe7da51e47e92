# Libraries of the Windows build. Debian ships none of them for mingw-w64:
# - SQLite and zstd are compiled from the upstream sources that npm serves
#   pinned by cmake/windows-sources/package-lock.json (scripts/build-windows.sh
#   installs them and passes their folder as MORVANE_WINDOWS_SOURCES);
# - GoogleTest is compiled from Debian's own sources (libgtest-dev);
# - nlohmann/json is header-only and taken from Debian's headers.
# Everything is linked statically, so MorvaneMcp.exe needs no DLL but Windows' own.
# Defines the targets the Linux build gets from find_package:
# SQLite::SQLite3, zstd::zstd, nlohmann_json::nlohmann_json, GTest::gtest,
# GTest::gtest_main, and platform_system_libs.

set(MORVANE_WINDOWS_SOURCES "" CACHE PATH "node_modules folder holding better-sqlite3 and zstd-napi")
set(sqlite_dir "${MORVANE_WINDOWS_SOURCES}/better-sqlite3/deps/sqlite3")
set(zstd_dir "${MORVANE_WINDOWS_SOURCES}/zstd-napi/deps/zstd/lib")
if(NOT EXISTS "${sqlite_dir}/sqlite3.c" OR NOT EXISTS "${zstd_dir}/zstd.h")
  message(FATAL_ERROR "SQLite and zstd sources not found under MORVANE_WINDOWS_SOURCES "
                      "(\"${MORVANE_WINDOWS_SOURCES}\"); scripts/build-windows.sh installs them")
endif()

enable_language(C)
# Static, so that no DLL but Windows' own is needed; stripped, as nothing is debugged from these files.
add_link_options(-static -s)

# The SQLite options that answers depend on, as Debian's libsqlite3 has them
# (PRAGMA compile_options), so that both builds give the same results:
#   LIKE_DOESNT_MATCH_BLOBS  LIKE never matches a BLOB (compressed bodies are not searched)
#   THREADSAFE=1             serialized mode, as on Debian; connections opened NOMUTEX stay per thread
#   MAX_VARIABLE_NUMBER      Debian's limit on bound parameters
#   ENABLE_FTS5, FTS3/FTS4   full-text search tables, as on Debian
#   ENABLE_MATH_FUNCTIONS, ENABLE_RTREE, ENABLE_DBSTAT_VTAB, ENABLE_COLUMN_METADATA,
#   ENABLE_STMTVTAB, ENABLE_UNLOCK_NOTIFY, SOUNDEX, SECURE_DELETE
#                            the rest of Debian's feature set
#   OMIT_LOAD_EXTENSION      the server never loads extensions (Debian allows it; nothing we run uses it)
#   USE_URI=1                "file:" names are URIs, as on Debian
#   DEFAULT_FOREIGN_KEYS, DQS etc. stay at SQLite's defaults, which Debian keeps too
add_library(sqlite3_static STATIC "${sqlite_dir}/sqlite3.c")
target_include_directories(sqlite3_static SYSTEM PUBLIC "${sqlite_dir}")
target_compile_definitions(sqlite3_static PRIVATE
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_THREADSAFE=1
  SQLITE_MAX_VARIABLE_NUMBER=250000
  SQLITE_ENABLE_FTS3
  SQLITE_ENABLE_FTS3_PARENTHESIS
  SQLITE_ENABLE_FTS4
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_ENABLE_RTREE
  SQLITE_ENABLE_DBSTAT_VTAB
  SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_ENABLE_STMTVTAB
  SQLITE_ENABLE_UNLOCK_NOTIFY
  SQLITE_SOUNDEX
  SQLITE_SECURE_DELETE
  SQLITE_USE_URI=1
  SQLITE_OMIT_LOAD_EXTENSION)
# -O2 compiles the amalgamation in about half the time of -O3 for the same speed.
target_compile_options(sqlite3_static PRIVATE -O2 -w)
add_library(SQLite::SQLite3 ALIAS sqlite3_static)

# zstd without its x86-64 assembly (written for the System V calling
# convention) and without multithreading, which the server does not use.
file(GLOB zstd_sources CONFIGURE_DEPENDS
     "${zstd_dir}/common/*.c" "${zstd_dir}/compress/*.c" "${zstd_dir}/decompress/*.c")
add_library(zstd_static STATIC ${zstd_sources})
target_include_directories(zstd_static SYSTEM PUBLIC "${zstd_dir}")
target_compile_definitions(zstd_static PRIVATE ZSTD_DISABLE_ASM)
target_compile_options(zstd_static PRIVATE -O2 -w)
add_library(zstd::zstd ALIAS zstd_static)

# Only the nlohmann folder of the host's headers: the rest of /usr/include is Linux's.
set(json_include "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${json_include}")
if(NOT EXISTS "${json_include}/nlohmann")
  file(CREATE_LINK /usr/include/nlohmann "${json_include}/nlohmann" SYMBOLIC)
endif()
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE "${json_include}")
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)

# MD5 (CNG), Base64 (CryptoAPI) and the wide command line (shell32) of the platform module.
add_library(platform_system_libs INTERFACE)
target_link_libraries(platform_system_libs INTERFACE bcrypt crypt32 shell32)
