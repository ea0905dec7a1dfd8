#include "platform/macos/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace zelkor::macos {
namespace {

std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string Join(bool absolute, const std::vector<std::string>& parts) {
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string ExpandTilde(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  const size_t slash = path.find('/');
  const std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    if (const char* env = getenv("HOME"); env != nullptr && *env != '\0') {
      home = env;
    } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
      home = pw->pw_dir;
    }
  } else {
    const std::string name(user);
    if (const passwd* pw = getpwnam(name.c_str()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
  }
  if (home.empty()) return std::string(path);  // unknown user: left as it is
  return home + std::string(slash == std::string_view::npos ? std::string_view() : path.substr(slash));
}

std::string CurrentFolder() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return "/";
  return buf;
}

}  // namespace

std::string StandardizePath(std::string_view input) {
  if (input.empty()) return "";
  const std::string path = ExpandTilde(input);
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> out;
  for (auto& part : Components(path)) {
    if (part == ".") continue;
    if (part == ".." && absolute) {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(part));
  }
  std::string result = Join(absolute, out);
  return result.empty() ? "." : result;
}

std::string ResolveSymlinksInPath(std::string_view input) {
  std::string path = StandardizePath(input);
  if (path.empty()) return path;
  if (path[0] != '/') path = StandardizePath(CurrentFolder() + "/" + path);
  // Resolve the longest leading part that exists; keep the rest as written.
  std::vector<std::string> parts = Components(path);
  for (size_t keep = parts.size();; --keep) {
    const std::string head = Join(true, std::vector<std::string>(parts.begin(), parts.begin() + keep));
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf) != nullptr) {
      std::string result = buf;
      for (size_t i = keep; i < parts.size(); ++i) result += (result == "/" ? "" : "/") + parts[i];
      return StandardizePath(result);
    }
    if (keep == 0) break;
  }
  return path;
}

std::string FileUrlPath(std::string_view input) {
  std::string path(input);
  if (path.empty() || path[0] != '/') path = CurrentFolder() + "/" + path;
  std::vector<std::string> out;
  for (auto& part : Components(path)) {
    if (part != ".") out.push_back(std::move(part));
  }
  return Join(true, out);
}

std::string FileUrlText(std::string_view absolute_path, bool is_directory) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute_path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (is_directory && (out.empty() || out.back() != '/')) out += '/';
  return out;
}

std::string FilePathFromUrlText(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.substr(0, kScheme.size()) != kScheme) return "";
  url.remove_prefix(kScheme.size());
  const size_t slash = url.find('/');  // skip the host part ("localhost" or empty)
  if (slash == std::string_view::npos) return "";
  url.remove_prefix(slash);
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() && isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += url[i];
    }
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string LastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DeletingLastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  std::string_view head = path.substr(0, slash);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  return std::string(head);
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace zelkor::macos
