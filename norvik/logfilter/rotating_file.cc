#include "norvik/logfilter/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace norvik::logfilter {

namespace {

// Go's *PathError text: "op path: reason", the reason in lower case as Go's syscall texts are.
go::Error PathError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return go::New(std::string(op) + " " + path + ": " + reason);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes `path`; a missing file is no error.
go::Error RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return nullptr;
  return PathError("remove", path, errno);
}

// Renames `from` to `to`; a missing `from` is no error.
go::Error RenameIfExists(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return nullptr;
  return PathError("rename", from, errno);
}

go::Error MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return go::New("mkdir " + dir + ": " + ec.message());
  // create_directories honours the umask like Go's MkdirAll(dir, 0755).
  return nullptr;
}

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool IsRotatedLogBackup(std::string_view name) {
  if (name.find(".log.") == std::string_view::npos && name.find(".jsonl.") == std::string_view::npos) return false;
  if (name.size() >= 3 && name.substr(name.size() - 3) == ".gz") name.remove_suffix(3);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view number = name.substr(dot + 1);
  if (!number.empty() && (number[0] == '+' || number[0] == '-')) number.remove_prefix(1);
  return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

go::Error CompressFile(const std::string& source, const std::string& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PathError("open", source, errno);
  const std::string tmp = target + ".tmp";
  const int out = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    go::Error err = PathError("open", tmp, errno);
    ::close(in);
    return err;
  }
  std::vector<go::Error> errors;
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    errors.push_back(go::New("gzip: cannot start stream for " + tmp));
    ::close(out);
  } else {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0) {
        errors.push_back(PathError("read", source, errno));
        break;
      }
      if (n == 0) break;
      if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
        errors.push_back(go::New("gzip: write " + tmp + " failed"));
        break;
      }
    }
    // gzclose flushes the stream and closes the descriptor.
    if (gzclose(gz) != Z_OK) errors.push_back(go::New("close " + tmp + ": gzip stream not completed"));
  }
  if (!errors.empty()) {
    ::unlink(tmp.c_str());
    ::close(in);
    return go::Join(errors);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    go::Error err = PathError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    ::close(in);
    return err;
  }
  ::close(in);
  return nullptr;
}

go::Error RotatingFile::Open(const std::string& path, const RotationConfig& config,
                             std::unique_ptr<RotatingFile>* out) {
  std::unique_ptr<RotatingFile> file(new RotatingFile(path, config));
  if (go::Error err = MakeDirs(DirOf(path))) return err;
  if (go::Error err = file->RecoverInterruptedRotation()) return err;
  if (go::Error err = file->OpenActive()) return err;
  file->PruneExpiredBackups();
  file->EnforceDirectoryQuota();
  *out = std::move(file);
  return nullptr;
}

RotatingFile::~RotatingFile() { Close(); }

std::string RotatingFile::Backup(int i, bool gz) const {
  return path_ + "." + std::to_string(i) + (gz ? ".gz" : "");
}

go::Error RotatingFile::OpenActive() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return PathError("open", path_, errno);
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    go::Error err = PathError("stat", path_, errno);
    ::close(fd_);
    fd_ = -1;
    return err;
  }
  size_ = st.st_size;
  return nullptr;
}

go::Error RotatingFile::Close() {
  if (fd_ < 0) return nullptr;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return PathError("close", path_, errno);
  return nullptr;
}

go::Error RotatingFile::WriteAll(std::string_view data) {
  // A rotation that failed after closing the old file left none open; without reopening here
  // every later line would be lost for the rest of the run.
  if (fd_ < 0 && !data.empty()) {
    if (go::Error err = OpenActive()) return err;
  }
  while (!data.empty()) {
    if (size_ >= config_.max_size_bytes) {
      if (go::Error err = Rotate()) return err;
    }
    const size_t room = static_cast<size_t>(config_.max_size_bytes - size_);
    const size_t chunk = std::min(room, data.size());
    const ssize_t n = ::write(fd_, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    if (n == 0) return go::New("short write");
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

go::Error RotatingFile::Rotate() {
  if (fd_ < 0) return go::New("invalid argument");
  if (go::Error err = Close()) return err;
  if (go::Error err = ShiftBackups()) {
    OpenActive();
    return err;
  }
  const std::string rotating = path_ + ".rotating";
  go::Error err = RemoveIfExists(rotating);
  if (!err && ::rename(path_.c_str(), rotating.c_str()) != 0 && errno != ENOENT) err = PathError("rename", path_, errno);
  if (err) {
    OpenActive();
    return err;
  }
  if (go::Error open_err = OpenActive()) return open_err;
  if (config_.max_backups != 0) {
    if (CompressFile(rotating, Backup(1, true))) {
      // Keep the data uncompressed rather than lose it.
      ::rename(rotating.c_str(), Backup(1, false).c_str());
    } else {
      ::unlink(rotating.c_str());
    }
  } else {
    ::unlink(rotating.c_str());
  }
  PruneExpiredBackups();
  EnforceDirectoryQuota();
  return nullptr;
}

go::Error RotatingFile::ShiftBackups() {
  const int n = config_.max_backups;
  if (n <= 0) return nullptr;
  if (go::Error err = RemoveIfExists(Backup(n, true))) return err;
  if (go::Error err = RemoveIfExists(Backup(n, false))) return err;
  for (int i = n - 1; i >= 1; --i) {
    if (go::Error err = RenameIfExists(Backup(i, true), Backup(i + 1, true))) return err;
    if (go::Error err = RenameIfExists(Backup(i, false), Backup(i + 1, false))) return err;
  }
  return nullptr;
}

go::Error RotatingFile::RecoverInterruptedRotation() {
  const std::string rotating = path_ + ".rotating";
  if (!Exists(rotating)) return nullptr;
  if (config_.max_backups != 0) {
    if (go::Error err = ShiftBackups()) return err;
    if (go::Error err = CompressFile(rotating, Backup(1, true))) return err;
  }
  return RemoveIfExists(rotating);
}

void RotatingFile::PruneExpiredBackups() {
  if (config_.max_age.count() <= 0) return;
  const auto cutoff = std::chrono::system_clock::now() - config_.max_age;
  for (int i = 1; i <= config_.max_backups; ++i) {
    for (bool gz : {true, false}) {
      const std::string backup = Backup(i, gz);
      struct stat st;
      if (::stat(backup.c_str(), &st) != 0) continue;
      const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      if (mtime < cutoff) ::unlink(backup.c_str());
    }
  }
}

void RotatingFile::EnforceDirectoryQuota() {
  const std::string dir = DirOf(path_);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  struct Candidate {
    std::string path;
    int64_t size;
    struct timespec mtime;
  };
  std::vector<Candidate> candidates;
  int64_t total = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = dir + "/" + name;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    total += st.st_size;
    if (IsRotatedLogBackup(name)) candidates.push_back({full, static_cast<int64_t>(st.st_size), st.st_mtim});
  }
  ::closedir(d);
  if (total <= config_.directory_quota_bytes) return;
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  for (const auto& c : candidates) {
    if (total <= config_.directory_quota_bytes) break;
    if (::unlink(c.path.c_str()) == 0) total -= c.size;
  }
}

}  // namespace norvik::logfilter
