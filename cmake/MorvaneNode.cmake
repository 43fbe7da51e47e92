# The Node.js that runs the tests in Node. scripts/node.sh picks it (the
# system's own when it is new enough, else the pinned runtime it fetched) and
# test.sh hands it over in the environment variable MORVANE_NODE; without it,
# the node found on PATH. The choice is kept in the cache, so that later runs
# of CMake (./run.sh rebuilding build/) keep it.
if(DEFINED ENV{MORVANE_NODE} AND NOT "$ENV{MORVANE_NODE}" STREQUAL "")
  set(MORVANE_NODE "$ENV{MORVANE_NODE}" CACHE FILEPATH "Node.js for the tests in Node" FORCE)
elseif(NOT MORVANE_NODE)
  find_program(MORVANE_NODE_ON_PATH node)
  if(MORVANE_NODE_ON_PATH)
    set(MORVANE_NODE "${MORVANE_NODE_ON_PATH}" CACHE FILEPATH "Node.js for the tests in Node" FORCE)
  endif()
endif()

# morvane_node_test(<name> <script> <timeout>): runs `node --test <script>` in
# the current source folder, with the built server, the history writer, the
# emulator (Wine, in the Windows build) and the server's version in the
# environment. The folder of that Node.js comes first on PATH, so that what
# the test starts by name (npx, and node through it) runs on the same Node.js.
function(morvane_node_test name script timeout)
  if(NOT MORVANE_NODE)
    return()
  endif()
  get_filename_component(node_dir "${MORVANE_NODE}" DIRECTORY)
  add_test(NAME ${name}
           COMMAND "${MORVANE_NODE}" --test "${CMAKE_CURRENT_SOURCE_DIR}/${script}"
           WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${timeout}
    ENVIRONMENT "XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/test-cache;MORVANE_SERVER=$<TARGET_FILE:MorvaneMcp>;MORVANE_MAKE_HISTORY=$<TARGET_FILE:make_history>;MORVANE_EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR};MORVANE_VERSION=${PROJECT_VERSION}"
    ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${node_dir}")
endfunction()
