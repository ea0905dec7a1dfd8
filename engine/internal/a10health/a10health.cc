#include "engine/internal/a10health/a10health.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/config_text.h"
#include "engine/tools/log/log.h"
#include "zrpc/errors/errors.h"

namespace a10health {

namespace {

namespace fs = std::filesystem;
using engine::log::ErrorWithContextf;
using engine::log::InfoWithContextf;

constexpr size_t kMaxJournal = 65536;
constexpr const char* kTag = "vorn-coreml-health-v1";

go::Error Errno(const std::string& what, int err) { return go::New(what + ": " + std::strerror(err)); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool IsJournalName(std::string_view name) {
  constexpr std::string_view kBase = "vorn_a10";
  constexpr std::string_view kExt = ".health";
  if (name.size() < kBase.size() + kExt.size() || name.substr(0, kBase.size()) != kBase ||
      name.substr(name.size() - kExt.size()) != kExt) {
    return false;
  }
  std::string_view middle = name.substr(kBase.size(), name.size() - kBase.size() - kExt.size());
  if (middle.empty()) return true;
  if (middle.size() != 17 || middle[0] != '-') return false;
  for (char c : middle.substr(1)) {
    if (!IsLowerHex(c)) return false;
  }
  return true;
}

std::optional<Journal> ParseJournal(std::string_view text) {
  if (text.size() > kMaxJournal) return std::nullopt;
  std::vector<std::string> fields;
  size_t i = 0;
  const auto skip = [&] {
    while (i < text.size() && IsSpace(text[i])) ++i;
  };
  for (int f = 0; f < 7; ++f) {
    skip();
    if (i >= text.size()) return std::nullopt;
    const bool quotable = f == 1 || f == 2 || f == 6;
    std::string value;
    if (quotable && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '\\') {
          if (i >= text.size()) return std::nullopt;
          value += text[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < text.size() && !IsSpace(text[i])) value += text[i++];
    }
    fields.push_back(std::move(value));
  }
  skip();
  if (i != text.size()) return std::nullopt;
  Journal j{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]};
  if (j.tag != kTag) return std::nullopt;
  if (j.service.empty() || j.service.size() > 4096) return std::nullopt;
  if (j.identity.size() > 256 || j.detail.size() > 4096) return std::nullopt;
  for (const std::string* s : {&j.service, &j.identity, &j.detail}) {
    if (s->find('\0') != std::string::npos) return std::nullopt;
  }
  static const char* kStages[] = {"none", "recovery", "artifact", "load", "smoke_inference", "ready"};
  static const char* kStatuses[] = {"running", "failed", "succeeded"};
  const auto one_of = [](const std::string& v, auto& list) {
    for (const char* w : list) {
      if (v == w) return true;
    }
    return false;
  };
  if (!one_of(j.stage, kStages) || !one_of(j.status, kStatuses)) return std::nullopt;
  if (j.level != "0" && j.level != "1" && j.level != "2") return std::nullopt;
  return j;
}

std::string SerializeJournal(const Journal& j) {
  return j.tag + "\n" + Quote(j.service) + "\n" + Quote(j.identity) + "\n" + j.stage + "\n" + j.status + "\n" +
         j.level + "\n" + Quote(j.detail) + "\n";
}

go::Error DataDirectory(const go::Context& ctx, const std::string& config_file, const std::string& data_dir_value,
                        std::string* dir) {
  std::string text;
  try {
    text = load_config_text_with_xxtea_fallback(config_file).text;
  } catch (const std::exception& e) {
    go::Error err = go::New(e.what());
    // An unreadable file and an undecodable one are told apart by whether the text was read.
    if (std::string(e.what()).rfind("Failed to open file", 0) == 0) {
      ErrorWithContextf(ctx, "Failed to read A10 config: path=%s error=%+v", config_file, err);
    } else {
      ErrorWithContextf(ctx, "Failed to parse A10 config: path=%s error=%+v", config_file, err);
    }
    return err;
  }
  std::string data_dir;
  bool found = false;
  try {
    YAML::Node root = YAML::Load(text);
    YAML::Node node = root["data_dir"];
    if (node && node.IsScalar()) {
      data_dir = node.as<std::string>();
      found = true;
    } else if (node && node.IsNull()) {
      found = true;
    }
  } catch (const std::exception& e) {
    go::Error err = go::New(e.what());
    ErrorWithContextf(ctx, "Failed to parse A10 config: path=%s error=%+v", config_file, err);
    return err;
  }
  if (!found) {
    go::Error err = zrpc::errors::New(zrpc::errors::kInvalidArgument, "A10 config is missing data_dir");
    ErrorWithContextf(ctx, "Invalid A10 config: path=%s error=%+v", config_file, err);
    return err;
  }
  fs::path result;
  if (data_dir_value.empty()) {
    fs::path d(data_dir);
    result = d.is_absolute() ? d : fs::path(config_file).parent_path() / d;
  } else if (!data_dir.empty() && fs::path(data_dir).is_relative()) {
    result = fs::path(data_dir_value) / data_dir;
  } else {
    result = data_dir_value;
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(result, ec);
  if (ec) {
    go::Error err = go::New(ec.message());
    ErrorWithContextf(ctx, "Failed to resolve A10 data directory: path=%s error=%+v", result.string(), err);
    return err;
  }
  absolute = absolute.lexically_normal();
  if (absolute == absolute.root_path()) {
    go::Error err = zrpc::errors::New(zrpc::errors::kInvalidArgument, "refusing A10 health cleanup at filesystem root");
    ErrorWithContextf(ctx, "Unsafe A10 data directory: path=%s error=%+v", absolute.string(), err);
    return err;
  }
  std::string s = absolute.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  *dir = s;
  return nullptr;
}

go::Error ReplaceJournal(const go::Context& ctx, int dir_fd, const std::string& dir_path, const std::string& name,
                         const std::string& content) {
  const std::string tmp = name + ".brel-reset.tmp";
  const std::string tmp_path = dir_path + "/" + tmp;
  if (::unlinkat(dir_fd, tmp.c_str(), 0) != 0 && errno != ENOENT) {
    go::Error err = Errno("remove " + tmp_path, errno);
    ErrorWithContextf(ctx, "Failed to remove stale A10 health temporary journal: path=%s error=%+v", tmp_path, err);
    return err;
  }
  const int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    go::Error err = Errno("open " + tmp_path, errno);
    ErrorWithContextf(ctx, "Failed to create A10 health temporary journal: path=%s error=%+v", tmp_path, err);
    return err;
  }
  go::Error result;
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = Errno("write " + tmp_path, n < 0 ? errno : EIO);
      ErrorWithContextf(ctx, "Failed to write A10 health temporary journal: path=%s error=%+v", tmp_path, result);
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (!result && ::fsync(fd) != 0) {
    result = Errno("sync " + tmp_path, errno);
    ErrorWithContextf(ctx, "Failed to sync A10 health temporary journal: path=%s error=%+v", tmp_path, result);
  }
  if (::close(fd) != 0 && !result) {
    result = Errno("close " + tmp_path, errno);
    ErrorWithContextf(ctx, "Failed to close A10 health temporary journal: path=%s error=%+v", tmp_path, result);
  }
  if (!result && ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    result = Errno("rename " + tmp_path, errno);
    ErrorWithContextf(ctx, "Failed to replace A10 health journal: source=%s target=%s error=%+v", tmp_path,
                      dir_path + "/" + name, result);
  }
  if (::unlinkat(dir_fd, tmp.c_str(), 0) != 0 && errno != ENOENT) {
    ErrorWithContextf(ctx, "Failed to remove A10 health temporary journal: path=%s error=%+v", tmp_path,
                      Errno("remove " + tmp_path, errno));
  }
  return result;
}

go::Error Clean(const go::Context& ctx, const std::string& config_file, const std::string& data_dir_value,
                int* rearmed) {
  *rearmed = 0;
  std::string data;
  if (go::Error err = DataDirectory(ctx, config_file, data_dir_value, &data)) return err;

  Fd data_fd(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (data_fd.fd < 0) {
    if (errno == ENOENT) return nullptr;
    go::Error err = Errno("open " + data, errno);
    ErrorWithContextf(ctx, "Failed to open A10 data directory: path=%s error=%+v", data, err);
    return err;
  }
  const std::string health = data + "/CoreML/Health";
  int coreml = ::openat(data_fd.fd, "CoreML", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  Fd coreml_fd(coreml);
  int health_raw = coreml >= 0 ? ::openat(coreml, "Health", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
  Fd health_fd(health_raw);
  if (health_fd.fd < 0) {
    if (errno == ENOENT) return nullptr;
    go::Error err = Errno("open " + health, errno);
    ErrorWithContextf(ctx, "Failed to open A10 health directory: path=%s error=%+v", health, err);
    return err;
  }

  // A second descriptor for listing, so the one used for the file operations keeps its own state.
  const int list_fd = ::openat(health_fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) {
    go::Error err = Errno("open " + health, errno);
    ErrorWithContextf(ctx, "Failed to open A10 health entries: path=%s error=%+v", health, err);
    return err;
  }
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    go::Error err = Errno("open " + health, errno);
    ::close(list_fd);
    ErrorWithContextf(ctx, "Failed to open A10 health entries: path=%s error=%+v", health, err);
    return err;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) {
        go::Error err = Errno("read " + health, errno);
        ::closedir(listing);
        ErrorWithContextf(ctx, "Failed to read A10 health entries: path=%s error=%+v", health, err);
        return err;
      }
      break;
    }
    names.emplace_back(entry->d_name);
  }
  ::closedir(listing);

  for (const std::string& name : names) {
    if (!IsJournalName(name)) continue;
    const std::string path = health + "/" + name;
    struct stat st{};
    if (::fstatat(health_fd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      go::Error err = Errno("stat " + path, errno);
      ErrorWithContextf(ctx, "Failed to stat A10 health journal: path=%s error=%+v", path, err);
      return err;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // O_NOFOLLOW: a journal swapped for a link after the check is refused, not followed.
    const int fd = ::openat(health_fd.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ELOOP) continue;
      go::Error err = Errno("open " + path, errno);
      ErrorWithContextf(ctx, "Failed to open A10 health journal: path=%s error=%+v", path, err);
      return err;
    }
    std::string text;
    char buf[8192];
    go::Error read_err;
    while (text.size() < kMaxJournal + 1) {
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxJournal + 1 - text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_err = Errno("read " + path, errno);
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    const int close_rc = ::close(fd);
    if (read_err) {
      ErrorWithContextf(ctx, "Failed to read A10 health journal: path=%s error=%+v", path, read_err);
      return read_err;
    }
    if (close_rc != 0) {
      go::Error err = Errno("close " + path, errno);
      ErrorWithContextf(ctx, "Failed to close A10 health journal: path=%s error=%+v", path, err);
      return err;
    }
    std::optional<Journal> journal = ParseJournal(text);
    if (!journal) continue;
    if (journal->stage == "ready" && journal->status == "succeeded") continue;
    if (journal->level == "0") continue;
    Journal next = *journal;
    next.stage = "load";
    next.status = "failed";
    next.level = "0";
    if (go::Error err = ReplaceJournal(ctx, health_fd.fd, health, name, SerializeJournal(next))) return err;
    InfoWithContextf(ctx,
                     "A10 health recovery rearmed: journal=%s previous_stage=%s previous_status=%s previous_level=%s",
                     name, journal->stage, journal->status, journal->level);
    ++*rearmed;
  }
  return nullptr;
}

}  // namespace a10health
