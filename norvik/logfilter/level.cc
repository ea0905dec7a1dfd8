#include "norvik/logfilter/level.h"

#include <algorithm>
#include <cctype>

namespace norvik::logfilter {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ContainsAny(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string NormalizeLevel(std::string_view text) {
  std::string level = Lower(TrimSpace(text));
  if (level == "debug" || level == "info" || level == "error") return level;
  return "warn";
}

Level ParseLevel(std::string_view text) {
  const std::string level = NormalizeLevel(text);
  if (level == "debug") return Level::kDebug;
  if (level == "info") return Level::kInfo;
  if (level == "error") return Level::kError;
  return Level::kWarn;
}

Level ClassifyMessage(std::string_view message) {
  const std::string text = Lower(message);
  if (text.find("[warn]") != std::string::npos) return Level::kWarn;
  if (ContainsAny(text, {"error", "fail", "invalid", "panic", "fatal", "dead", "critical", "unable",
                         "unauthorized"})) {
    return Level::kError;
  }
  if (ContainsAny(text, {"warn", "reject", "zombie", "quitting", "kill", "cancel", "unexpected"})) {
    return Level::kWarn;
  }
  if (text.find("[debug_task:") != std::string::npos) return Level::kDebug;
  return Level::kInfo;
}

}  // namespace norvik::logfilter
