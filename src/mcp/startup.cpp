#include "mcp/startup.h"

namespace morvane {

int run_server(int, char**) { return 0; }

}  // namespace morvane
