/*
 * Hands the process arguments to run_server and exits with its result.
 */
#include "mcp/startup.h"

int main(int argc, char** argv) { return morvane::run_server(argc, argv); }
