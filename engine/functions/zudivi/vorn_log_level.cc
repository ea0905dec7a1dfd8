#include "engine/functions/zudivi/vorn_log_level.h"

#include <cctype>
#include <string>

#include "engine/tools/log/log.h"

namespace engine::zudivi {

namespace {

using zrpc::log::Level;

// A small cursor over the line; a regular expression library would recurse over very long
// lines, and child lines may be megabytes long.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool Digits(int n) {
    for (int k = 0; k < n; ++k, ++i) {
      if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  }
  size_t Blanks() {
    size_t n = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i, ++n;
    return n;
  }
};

}  // namespace

bool ParseVORNLogLevel(std::string_view line, Level* level) {
  Cursor c{line};
  c.Blanks();
  if (!c.Eat('[') || !c.Digits(4) || !c.Eat('-') || !c.Digits(2) || !c.Eat('-') || !c.Digits(2)) return false;
  if (!c.Eat(' ') && !c.Eat('T') && !c.Eat('t')) return false;
  if (!c.Digits(2) || !c.Eat(':') || !c.Digits(2) || !c.Eat(':') || !c.Digits(2)) return false;
  if (c.Eat('.')) {
    size_t before = c.i;
    while (c.i < line.size() && std::isdigit(static_cast<unsigned char>(line[c.i]))) ++c.i;
    if (c.i == before) return false;
  }
  if (!c.Eat('Z') && !c.Eat('z')) {
    if (c.Eat('+') || c.Eat('-')) {
      if (!c.Digits(2)) return false;
      c.Eat(':');
      if (!c.Digits(2)) return false;
    }
  }
  if (!c.Eat(']') || c.Blanks() == 0 || !c.Eat('[')) return false;
  const size_t close = line.find(']', c.i);
  if (close == std::string_view::npos) return false;
  std::string word(line.substr(c.i, close - c.i));
  for (auto& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static const struct {
    const char* word;
    Level level;
  } kWords[] = {{"err", Level::kError},       {"error", Level::kError}, {"critical", Level::kError},
                {"fatal", Level::kError},     {"panic", Level::kError}, {"warn", Level::kWarning},
                {"warning", Level::kWarning}, {"info", Level::kInfo},   {"debug", Level::kDebug},
                {"trace", Level::kTrace}};
  for (const auto& w : kWords) {
    if (word == w.word) {
      *level = w.level;
      return true;
    }
  }
  return false;
}

bool ShouldPrintVORNLog(std::string_view line, Level fallback) {
  Level level = fallback;
  if (!ParseVORNLogLevel(line, &level)) level = fallback;
  return static_cast<int>(engine::log::Engine().level()) >= static_cast<int>(level);
}

}  // namespace engine::zudivi
