#include "mcp_server/main/run_command.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "mcp_server/common/error.h"
#include "mcp_server/common/files.h"
#include "mcp_server/config/config.h"
#include "mcp_server/main/command_line.h"
#include "mcp_server/state/state_store.h"
#include "mcp_server/token/token_file.h"

namespace zelkor::mcp {
namespace {

// The transports and the doctor report build on the library reader and the MCP layer, which
// this build does not contain yet; the commands stop with a plain error once their start-up
// checks have passed rather than pretending to serve.
[[noreturn]] void NotAvailable(const std::string& what) {
  throw std::runtime_error(what + " is not available in this build");
}

void RunServe(const cli::Serve& serve) {
  config::ValidatedConfig config = config::Config::ResolveRuntime(serve.config);
  std::string token;
  if (serve.transport == cli::Transport::kHttp) {
    if (!serve.token_file) throw std::runtime_error("HTTP requires --token-file");
    token = token::load_token(*serve.token_file);
  }
  state::StateStore::InitializeForService(config);
  NotAvailable("the " + std::string(cli::Name(serve.transport)) + " transport");
}

void RunDoctor(const cli::Doctor& doctor) {
  config::ValidatedConfig config = config::Config::ResolveRuntime(doctor.config);
  NotAvailable("the doctor report");
}

void RunInitToken(const cli::InitToken& init) {
  token::initialize_token(init.path);
  std::fputs("Token file created; secret not printed.\n", stdout);
  std::fflush(stdout);
}

// The connect launch: no arguments and the program (or the running executable) is named
// zelkor-connect. It serves over standard input and output with the legacy toolset.
bool IsConnectLaunch(const std::vector<std::string>& argv) {
  if (argv.size() != 1) return false;
  if (cli::IsConnectName(argv[0])) return true;
  try {
    return cli::IsConnectName(CanonicalPath("/proc/self/exe"));
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

std::string FailureReport(const std::exception& error) {
  std::string text = std::string("Error: ") + error.what();
  if (const auto* typed = dynamic_cast<const Error*>(&error)) {
    if (auto source = typed->source()) text += "\n\nCaused by:\n    " + *source;
  }
  return text + "\n";
}

int RunProcess(const std::vector<std::string>& argv) {
  cli::Command command;
  if (IsConnectLaunch(argv)) {
    command = cli::Serve{std::nullopt, cli::Transport::kStdio, std::nullopt, cli::Toolset::kLegacy};
  } else {
    auto parsed = cli::Parse(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
    if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
      std::fputs(exit->text.c_str(), exit->to_stdout ? stdout : stderr);
      return exit->status;
    }
    command = std::get<cli::Command>(parsed);
  }
  try {
    std::visit(
        [](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, cli::Serve>) RunServe(c);
          if constexpr (std::is_same_v<T, cli::Doctor>) RunDoctor(c);
          if constexpr (std::is_same_v<T, cli::InitToken>) RunInitToken(c);
        },
        command);
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fputs(FailureReport(error).c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace zelkor::mcp
