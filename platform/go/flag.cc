#include "go/flag.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "go/format.h"

namespace go {

Error ParseBool(std::string_view s, bool* out) {
  static const std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) {
      *out = true;
      return Error();
    }
  }
  for (auto f : kFalse) {
    if (s == f) {
      *out = false;
      return Error();
    }
  }
  return Errorf("strconv.ParseBool: parsing %q: invalid syntax", s);
}

namespace {

char Lower(char c) { return static_cast<char>(c | 0x20); }

// Go's rule for underscores in number literals: only between digits, or between a base
// prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Error ParseInt(std::string_view text, int64_t* out) {
  auto syntax = [&] { return Errorf("strconv.ParseInt: parsing %q: invalid syntax", text); };
  auto range = [&] { return Errorf("strconv.ParseInt: parsing %q: value out of range", text); };
  std::string_view s = text;
  if (s.empty()) return syntax();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return syntax();
  }
  int base = 10;
  bool prefixed = false;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2), prefixed = true;
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2), prefixed = true;
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2), prefixed = true;
    } else if (s.size() > 1) {
      base = 8, s.remove_prefix(1), prefixed = true;
    }
  }
  (void)prefixed;
  bool underscores = false;
  uint64_t n = 0;
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return syntax();
    }
    if (d >= base) return syntax();
    if (overflow) continue;
    if (n >= cutoff) {
      overflow = true;
      continue;
    }
    n *= base;
    uint64_t next = n + static_cast<uint64_t>(d);
    if (next < n) {
      overflow = true;
      continue;
    }
    n = next;
  }
  if (underscores && !UnderscoreOK(text)) return syntax();
  if (overflow) return range();
  const uint64_t limit = uint64_t{1} << 63;
  if (!neg && n >= limit) return range();
  if (neg && n > limit) return range();
  *out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return Error();
}

const Error& ErrHelp() {
  static const Error err = New("flag: help requested");
  return err;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {
  output_ = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
}

FlagSet::Flag* FlagSet::Define(const std::string& name, Kind kind, const std::string& usage) {
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->usage = usage;
  flag->kind = kind;
  Flag* raw = flag.get();
  flags_[name] = std::move(flag);
  return raw;
}

std::string* FlagSet::String(const std::string& name, std::string value, const std::string& usage) {
  Flag* f = Define(name, Kind::kString, usage);
  f->zero_default = value.empty();
  f->default_text = Quote(value);
  f->s = std::move(value);
  return &f->s;
}

bool* FlagSet::Bool(const std::string& name, bool value, const std::string& usage) {
  Flag* f = Define(name, Kind::kBool, usage);
  f->zero_default = !value;
  f->default_text = value ? "true" : "false";
  f->b = value;
  return &f->b;
}

int64_t* FlagSet::Int64(const std::string& name, int64_t value, const std::string& usage) {
  Flag* f = Define(name, Kind::kInt, usage);
  f->zero_default = value == 0;
  f->default_text = std::to_string(value);
  f->i = value;
  return &f->i;
}

Duration* FlagSet::DurationVar(const std::string& name, Duration value, const std::string& usage) {
  Flag* f = Define(name, Kind::kDuration, usage);
  f->zero_default = value.count() == 0;
  f->default_text = FormatDuration(value);
  f->d = value;
  return &f->d;
}

bool FlagSet::Visited(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->visited;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    const char* type = f->kind == Kind::kString ? "string" : f->kind == Kind::kInt ? "int" : f->kind == Kind::kDuration ? "duration" : "";
    if (*type) line += std::string(" ") + type;
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : f->usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!f->zero_default) line += " (default " + f->default_text + ")";
    out += line + "\n";
  }
  return out;
}

Error FlagSet::Fail(std::string message) {
  output_(message + "\n");
  output_(Usage());
  return New(std::move(message));
}

Error FlagSet::Set(Flag* flag, const std::string& value) {
  switch (flag->kind) {
    case Kind::kString:
      flag->s = value;
      break;
    case Kind::kBool:
      if (ParseBool(value, &flag->b)) return New("parse error");
      break;
    case Kind::kInt:
      if (Error err = ParseInt(value, &flag->i)) {
        return New(err.Text().find("out of range") != std::string::npos ? "value out of range" : "parse error");
      }
      break;
    case Kind::kDuration:
      if (ParseDuration(value, &flag->d)) return New("parse error");
      break;
  }
  flag->visited = true;
  return Error();
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        output_(Usage());
        return ErrHelp();
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag* flag = it->second.get();
    if (flag->kind == Kind::kBool) {
      if (!has_value) value = "true";
      if (Error err = Set(flag, value)) {
        return Fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, err));
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return Fail("flag needs an argument: -" + name);
    if (Error err = Set(flag, value)) return Fail(Sprintf("invalid value %q for flag -%s: %v", value, name, err));
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  Error err = Parse(args);
  if (!err) return;
  std::exit(err == ErrHelp() ? 0 : 2);
}

}  // namespace go
