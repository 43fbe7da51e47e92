# The program is built as one library per layer, linked in one direction:
# core <- index <- db <- mcp, and config <- mcp. Each layer's headers are reachable
# only through an include root of its own (build/include/<layer>/<layer> ->
# src/<layer>), so a source file sees the headers of its own layer and of the
# layers it links, and an include that runs upward fails to compile.

# Warnings for every target of the project; errors too when MORVANE_WERROR is on.
function(morvane_warnings target)
  # Designated initializers that leave members at their defaults are intended.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 reports impossible overlaps in inlined std::string appends.
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(MORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# morvane_layer(<name> SOURCES <files...> [DEPENDS <layers and libraries...>])
# Adds the static library <name> from src/<name>/<files>, with its own include root.
function(morvane_layer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  set(root "${CMAKE_BINARY_DIR}/include/${name}")
  file(MAKE_DIRECTORY "${root}")
  if(NOT EXISTS "${root}/${name}")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/src/${name}" "${root}/${name}" SYMBOLIC)
  endif()
  list(TRANSFORM ARG_SOURCES PREPEND "${CMAKE_SOURCE_DIR}/src/${name}/")
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${root}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  morvane_warnings(${name})
endfunction()
