#include "mcp_server/main/command_line.h"

#include <algorithm>
#include <map>

#include "mcp_server/common/text.h"

namespace zelkor::mcp::cli {
namespace {

struct OptionDefinition {
  std::string name;        // without the leading "--"
  std::string value_name;  // empty for a flag
  std::string help;
  std::vector<std::string> possible;
  std::string default_value;
  bool required = false;
};

struct CommandDefinition {
  std::string name;
  std::string about;
  std::vector<OptionDefinition> options;
};

const std::vector<CommandDefinition>& Commands() {
  static const std::vector<CommandDefinition> kCommands = {
      {"doctor",
       "Read source schema only; does not initialize or write the state database",
       {{"connect-brel", "", "Also connect to the configured or discovered BREL gRPC endpoint", {}, "", false},
        {"config", "CONFIG", "", {}, "", false}}},
      {"serve",
       "Start MCP transport with standard v3 or legacy compatibility tools",
       {{"config", "CONFIG", "", {}, "", false},
        {"transport", "TRANSPORT", "", {"stdio", "http"}, "stdio", false},
        {"token-file", "TOKEN_FILE", "", {}, "", false},
        {"toolset", "TOOLSET", "", {"standard", "legacy"}, "standard", false}}},
      {"init-token",
       "Create a private token file without printing the secret or overwriting a file",
       {{"path", "PATH", "", {}, "", true}}},
  };
  return kCommands;
}

std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The closest candidate within a small distance, for "tip:" lines.
std::optional<std::string> Similar(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t best_distance = 3;
  for (const auto& c : candidates) {
    std::size_t d = EditDistance(word, c);
    if (d < best_distance) {
      best_distance = d;
      best = c;
    }
  }
  return best;
}

std::string OptionUsage(const OptionDefinition& o) {
  return o.value_name.empty() ? "--" + o.name : "--" + o.name + " <" + o.value_name + ">";
}

std::string UsageLine(const CommandDefinition* command) {
  if (command == nullptr) return std::string("Usage: ") + kProgramName + " <COMMAND>";
  std::string usage = std::string("Usage: ") + kProgramName + " " + command->name;
  for (const auto& o : command->options) {
    if (o.required) usage += " " + OptionUsage(o);
  }
  bool optional_options = std::any_of(command->options.begin(), command->options.end(),
                                      [](const OptionDefinition& o) { return !o.required; });
  return optional_options ? usage + " [OPTIONS]" : usage;
}

std::string CommandHelp(const CommandDefinition& command) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& o : command.options) {
    std::string help = o.help;
    if (!o.default_value.empty()) help += (help.empty() ? "" : " ") + std::string("[default: ") + o.default_value + "]";
    if (!o.possible.empty()) help += (help.empty() ? "" : " ") + std::string("[possible values: ") + Join(o.possible, ", ") + "]";
    rows.emplace_back("    " + OptionUsage(o), help);
  }
  rows.emplace_back("-h, --help", "Print help");
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  std::string out = command.about + "\n\n" + UsageLine(&command) + "\n\nOptions:\n";
  for (const auto& [left, right] : rows) {
    std::string line = "  " + Pad(left, width) + (right.empty() ? "" : "  " + right);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

Exit Error(const std::string& message, const CommandDefinition* command, const std::string& tip = "") {
  std::string text = "error: " + message + "\n";
  if (!tip.empty()) text += "\n  tip: " + tip + "\n";
  text += "\n" + UsageLine(command) + "\n\nFor more information, try '--help'.\n";
  return Exit{2, text, false};
}

// A following argument that looks like an option is not taken as the value of the one before:
// "--config --connect-brel" lacks its value rather than naming a file "--connect-brel". A
// lone "-" stays a value. Such values can still be given inline ("--config=-x").
bool LooksLikeOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

std::variant<Command, Exit> ParseCommand(const CommandDefinition& definition, const std::vector<std::string>& args,
                                         std::size_t first) {
  std::map<std::string, std::string> values;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return Exit{0, CommandHelp(definition), true};
    if (!arg.starts_with("--") || arg == "--") return Error("unexpected argument '" + arg + "' found", &definition);
    std::string name = arg.substr(2);
    std::optional<std::string> inline_value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto option = std::find_if(definition.options.begin(), definition.options.end(), [&](const OptionDefinition& o) { return o.name == name; });
    if (option == definition.options.end()) {
      std::vector<std::string> names;
      for (const auto& o : definition.options) names.push_back(o.name);
      auto similar = Similar(name, names);
      return Error("unexpected argument '" + arg + "' found", &definition,
                   similar ? "a similar argument exists: '--" + *similar + "'" : "");
    }
    if (values.contains(name)) {
      return Error("the argument '" + OptionUsage(*option) + "' cannot be used multiple times", &definition);
    }
    if (option->value_name.empty()) {
      if (inline_value) return Error("unexpected value '" + *inline_value + "' for '--" + name + "' found; no more were expected", &definition);
      values[name] = "true";
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size() && !LooksLikeOption(args[i + 1])) {
      value = args[++i];
    } else {
      return Error("a value is required for '" + OptionUsage(*option) + "' but none was supplied", &definition);
    }
    if (value.empty()) return Error("a value is required for '" + OptionUsage(*option) + "' but none was supplied", &definition);
    if (!option->possible.empty() && std::find(option->possible.begin(), option->possible.end(), value) == option->possible.end()) {
      auto similar = Similar(value, option->possible);
      return Error("invalid value '" + value + "' for '" + OptionUsage(*option) + "'\n  [possible values: " +
                       Join(option->possible, ", ") + "]",
                   &definition, similar ? "a similar value exists: '" + *similar + "'" : "");
    }
    values[name] = value;
  }
  for (const auto& o : definition.options) {
    if (o.required && !values.contains(o.name)) {
      return Error("the following required arguments were not provided:\n  " + OptionUsage(o), &definition);
    }
  }
  auto optional = [&](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  if (definition.name == "doctor") return Command{Doctor{values.contains("connect-brel"), optional("config")}};
  if (definition.name == "serve") {
    Serve serve;
    serve.config = optional("config");
    serve.transport = optional("transport").value_or("stdio") == "http" ? Transport::kHttp : Transport::kStdio;
    serve.token_file = optional("token-file");
    serve.toolset = optional("toolset").value_or("standard") == "legacy" ? Toolset::kLegacy : Toolset::kStandard;
    return Command{serve};
  }
  return Command{InitToken{values.at("path")}};
}

}  // namespace

std::string_view Name(Transport transport) { return transport == Transport::kHttp ? "http" : "stdio"; }
std::string_view Name(Toolset toolset) { return toolset == Toolset::kLegacy ? "legacy" : "standard"; }

std::string Help() {
  std::string out = "Independent Zelkor MCP runtime\n\n" + UsageLine(nullptr) + "\n\nCommands:\n";
  for (const auto& c : Commands()) out += "  " + Pad(c.name, 10) + "  " + c.about + "\n";
  out += "  " + Pad("help", 10) + "  Print this message or the help of the given subcommand(s)\n";
  out += "\nOptions:\n  -h, --help     Print help\n  -V, --version  Print version\n";
  return out;
}

std::variant<Command, Exit> Parse(const std::vector<std::string>& args) {
  if (args.empty()) return Exit{2, Help(), false};
  const std::string& first = args[0];
  if (first == "-h" || first == "--help") return Exit{0, Help(), true};
  if (first == "-V" || first == "--version") return Exit{0, std::string(kProgramName) + " " + kVersion + "\n", true};
  std::vector<std::string> names;
  for (const auto& c : Commands()) names.push_back(c.name);
  if (first == "help") {
    if (args.size() == 1) return Exit{0, Help(), true};
    for (const auto& c : Commands()) {
      if (c.name == args[1]) return Exit{0, CommandHelp(c), true};
    }
    return Error("unrecognized subcommand '" + args[1] + "'", nullptr);
  }
  for (const auto& c : Commands()) {
    if (c.name == first) return ParseCommand(c, args, 1);
  }
  if (first.starts_with("-")) return Error("unexpected argument '" + first + "' found", nullptr);
  names.push_back("help");
  auto similar = Similar(first, names);
  return Error("unrecognized subcommand '" + first + "'", nullptr,
               similar ? "a similar subcommand exists: '" + *similar + "'" : "");
}

bool IsConnectName(std::string_view path) {
  std::string_view name = path;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  std::string_view stem = name;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) stem = name.substr(0, dot);
  if (!IsValidUtf8(stem)) return false;
  constexpr std::string_view kConnect = "zelkor-connect";
  if (stem.size() != kConnect.size()) return false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    char c = stem[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kConnect[i]) return false;
  }
  return true;
}

}  // namespace zelkor::mcp::cli
