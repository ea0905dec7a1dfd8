#include "platform/macos/file_resources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>


namespace zelkor::macos {
namespace {

double Seconds(const timespec& ts) { return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9; }

const char* ResourceType(mode_t mode) {
  if (S_ISREG(mode)) return "NSURLFileResourceTypeRegular";
  if (S_ISDIR(mode)) return "NSURLFileResourceTypeDirectory";
  if (S_ISLNK(mode)) return "NSURLFileResourceTypeSymbolicLink";
  if (S_ISFIFO(mode)) return "NSURLFileResourceTypeNamedPipe";
  if (S_ISCHR(mode)) return "NSURLFileResourceTypeCharacterSpecial";
  if (S_ISBLK(mode)) return "NSURLFileResourceTypeBlockSpecial";
  if (S_ISSOCK(mode)) return "NSURLFileResourceTypeSocket";
  return "NSURLFileResourceTypeUnknown";
}

// The value of one key for an item described by `st`; absent for keys this platform has none
// for (every cloud-drive value but the is-cloud-drive-item flag).
PlatformValue ValueForKey(const std::string& key, const struct stat& st) {
  const bool dir = S_ISDIR(st.st_mode);
  if (key == kURLIsUbiquitousItemKey) return nlohmann::json(false);
  if (key == kURLContentAccessDateKey) return PlatformDate{Seconds(st.st_atim)};
  if (key == kURLContentModificationDateKey) return PlatformDate{Seconds(st.st_mtim)};
  if (key == kURLFileAllocatedSizeKey && !dir) return nlohmann::json(static_cast<uint64_t>(st.st_blocks) * 512);
  if (key == kURLFileSizeKey && !dir) return nlohmann::json(static_cast<uint64_t>(st.st_size));
  if (key == kURLFileResourceTypeKey) return nlohmann::json(ResourceType(st.st_mode));
  if (key == kURLIsDirectoryKey) return nlohmann::json(dir);
  return std::monostate{};
}

void SetError(std::optional<PlatformError>* error, PlatformError value) {
  if (error != nullptr) *error = std::move(value);
}

}  // namespace

std::optional<ResourceValues> ResourceValuesForKeys(const std::string& path, const std::vector<std::string>& keys,
                                                    std::optional<PlatformError>* error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    SetError(error, PosixError(errno, "Cannot read the attributes of \"" + path + "\""));
    return std::nullopt;
  }
  ResourceValues values;
  for (const auto& key : keys) {
    PlatformValue value = ValueForKey(key, st);
    if (!IsAbsent(value)) values.emplace_back(key, std::move(value));
  }
  return values;
}

std::optional<std::vector<ListedChild>> ContentsOfDirectory(const std::string& path,
                                                            std::optional<PlatformError>* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    SetError(error, PosixError(errno, "Cannot list the folder \"" + path + "\""));
    return std::nullopt;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd), closedir);
  if (!dir) {
    const int err = errno;
    close(fd);
    SetError(error, PosixError(err, "Cannot list the folder \"" + path + "\""));
    return std::nullopt;
  }
  const std::string prefix = (path.empty() || path.back() == '/') ? path : path + "/";
  std::vector<ListedChild> children;
  while (const dirent* ent = readdir(dir.get())) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    ListedChild child;
    child.name = name;
    child.path = prefix + name;
    struct stat st;
    // Relative to the open folder, without following a link: a linked folder is not a folder.
    if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      child.is_directory = S_ISDIR(st.st_mode);
      child.is_ubiquitous = false;
      child.modification_seconds = Seconds(st.st_mtim);
      if (!S_ISDIR(st.st_mode)) child.size = static_cast<uint64_t>(st.st_size);
    }
    children.push_back(std::move(child));
  }
  return children;
}

std::optional<double> ContentModificationSeconds(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Seconds(st.st_mtim);
}

std::optional<uint64_t> FileSize(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool FileExists(const std::string& path, bool* is_directory) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (is_directory != nullptr) *is_directory = S_ISDIR(st.st_mode);
  return true;
}

bool StartDownloadingUbiquitousItem(const std::string&, std::optional<PlatformError>* error) {
  SetError(error, PlatformError{"zelkor.cloud-drive", 1, std::nullopt, std::nullopt, std::nullopt});
  return false;
}

bool EvictUbiquitousItem(const std::string&, std::optional<PlatformError>* error) {
  SetError(error, PlatformError{"zelkor.cloud-drive", 1, std::nullopt, std::nullopt, std::nullopt});
  return false;
}

}  // namespace zelkor::macos
