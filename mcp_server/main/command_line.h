// The command line of zelkor-mcp-server: three commands (doctor, serve, init-token), long
// options only, enumerated values matched exactly with case, help and version texts, and near
// spellings suggested for mistyped commands and options. Parsing either yields one command or
// an exit: help and version go to standard output with status 0, errors to standard error with
// status 2.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelkor::mcp::cli {

inline constexpr const char* kProgramName = "zelkor-mcp-server";
inline constexpr const char* kVersion = "0.1.3";
inline constexpr const char* kContractVersion = "3.1";

enum class Transport { kStdio, kHttp };
enum class Toolset { kStandard, kLegacy };

std::string_view Name(Transport transport);
std::string_view Name(Toolset toolset);

struct Doctor {
  bool connect_brel = false;
  std::optional<std::string> config;
};

struct Serve {
  std::optional<std::string> config;
  Transport transport = Transport::kStdio;
  std::optional<std::string> token_file;
  Toolset toolset = Toolset::kStandard;
};

struct InitToken {
  std::string path;
};

using Command = std::variant<Doctor, Serve, InitToken>;

// What the process prints and its exit status when parsing yields no command.
struct Exit {
  int status = 0;
  std::string text;
  bool to_stdout = false;
};

// Parses the arguments after the program path.
std::variant<Command, Exit> Parse(const std::vector<std::string>& args);

// The top-level help text.
std::string Help();

// True when the last component of `path` is an ordinary file name whose stem (the part before
// the last ".", unless the only "." leads the name) equals "zelkor-connect", ASCII letters
// compared without case. Assistants start the server under that name without arguments.
bool IsConnectName(std::string_view path);

}  // namespace zelkor::mcp::cli
