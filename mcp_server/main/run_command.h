// The process shell of zelkor-mcp-server: the launch under the connect name, command-line
// parsing, dispatch to one command, and how a failure is reported ("Error: " and the error's
// display text on standard error, then the chain of underlying errors after "Caused by:",
// exit status 1; command-line errors exit with 2).
#pragma once

#include <string>
#include <vector>

namespace zelkor::mcp {

// Runs the whole process for `argv` (the program path first) and returns its exit status.
int RunProcess(const std::vector<std::string>& argv);

// The text printed for a failed command: "Error: " + display text, then a blank line,
// "Caused by:" and each underlying error indented by four spaces, then a line feed.
std::string FailureReport(const std::exception& error);

}  // namespace zelkor::mcp
