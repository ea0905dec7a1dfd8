// zelkor-mcp-server: offers the media library to AI assistants over MCP.
#include <string>
#include <vector>

#include "mcp_server/main/run_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return zelkor::mcp::RunProcess(args);
}
