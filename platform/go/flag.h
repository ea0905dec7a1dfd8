// Command-line flags parsed the way Go's flag package does it, so that programs specified in
// that style accept exactly the same command lines: one or two dashes, "-name=value" and
// "-name value", booleans never taking the next argument, "--" ending the flags, the first
// non-flag argument ending parsing, integer prefixes (0x, 0o, 0b, leading 0) and underscores,
// Go durations. "-h" and "-help" ask for the usage.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "go/duration.h"
#include "go/error.h"

namespace go {

// strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Error ParseBool(std::string_view s, bool* out);
// strconv.ParseInt(s, 0, 64): optional sign, base prefix 0x/0o/0b or a leading 0 for octal,
// single underscores between digits. Errors: strconv.ParseInt: parsing "x": invalid syntax
// (or: value out of range).
Error ParseInt(std::string_view s, int64_t* out);

// The error Parse returns for -h / -help: "flag: help requested".
const Error& ErrHelp();

class FlagSet {
 public:
  // `name` appears in the usage: "Usage of <name>:".
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines a flag and returns where its value lives (stable for the set's lifetime).
  std::string* String(const std::string& name, std::string value, const std::string& usage);
  bool* Bool(const std::string& name, bool value, const std::string& usage);
  int64_t* Int64(const std::string& name, int64_t value, const std::string& usage);
  Duration* DurationVar(const std::string& name, Duration value, const std::string& usage);

  // Parses `args` (without the program name). On an error the message and the usage are
  // written to the output and the error returned; -h or -help write the usage and return
  // ErrHelp().
  Error Parse(const std::vector<std::string>& args);
  // Parse, then exit like Go's ExitOnError: status 0 for help, 2 for an error.
  void ParseOrExit(const std::vector<std::string>& args);

  // Where messages and usage go: standard error by default.
  void SetOutput(std::function<void(std::string_view)> output) { output_ = std::move(output); }

  // "Usage of <name>:" and every flag in name order with its type, help and non-zero default.
  std::string Usage() const;
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the command line set the flag.
  bool Visited(const std::string& name) const;

 private:
  enum class Kind { kString, kBool, kInt, kDuration };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string default_text;
    std::string s;
    bool b = false;
    int64_t i = 0;
    Duration d{0};
    bool zero_default = true;
    bool visited = false;
  };
  Flag* Define(const std::string& name, Kind kind, const std::string& usage);
  Error Fail(std::string message);
  Error Set(Flag* flag, const std::string& value);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
  std::function<void(std::string_view)> output_;
};

}  // namespace go
