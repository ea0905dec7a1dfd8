#include "engine/tools/log/rotating_file.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "go/format.h"

namespace engine::log {

go::Error RotatingFile::Open(const std::string& path, std::chrono::seconds period, int keep,
                             std::unique_ptr<RotatingFile>* out) {
  std::unique_ptr<RotatingFile> file(new RotatingFile(path, period, keep));
  if (go::Error err = file->Switch(std::chrono::system_clock::now())) return err;
  *out = std::move(file);
  return go::Error();
}

RotatingFile::~RotatingFile() {
  if (file_) std::fclose(file_);
}

std::string RotatingFile::current_path() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

go::Error RotatingFile::Switch(std::chrono::system_clock::time_point now) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t start = secs - secs % period_.count();
  std::time_t t = static_cast<std::time_t>(start);
  std::tm tm{};
  localtime_r(&t, &tm);
  char suffix[32];
  std::strftime(suffix, sizeof(suffix), ".%Y%m%d%H", &tm);
  std::string name = path_ + suffix;
  std::FILE* f = std::fopen(name.c_str(), "a");
  if (!f) return go::Errorf("open %s: %s", name, std::strerror(errno));
  if (file_) std::fclose(file_);
  file_ = f;
  current_ = name;
  period_start_ = start;
  // The link names the file being written; a stale link or file of that name is replaced.
  std::string tmp = path_ + ".link-tmp";
  ::unlink(tmp.c_str());
  std::string target = name.substr(name.find_last_of('/') + 1);
  if (::symlink(target.c_str(), tmp.c_str()) == 0) ::rename(tmp.c_str(), path_.c_str());
  RemoveOld();
  return go::Error();
}

void RotatingFile::RemoveOld() {
  if (keep_ <= 0) return;
  std::string pattern = path_ + ".[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]";
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) != 0) {
    ::globfree(&g);
    return;
  }
  // The names sort by period because the suffix is a fixed-width date and hour.
  std::vector<std::string> files(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  ::globfree(&g);
  std::sort(files.begin(), files.end());
  if (files.size() <= static_cast<size_t>(keep_)) return;
  for (size_t i = 0; i + keep_ < files.size(); ++i) {
    if (files[i] != current_) ::unlink(files[i].c_str());
  }
}

void RotatingFile::Write(std::string_view line, std::chrono::system_clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (secs - period_start_ >= period_.count() || secs < period_start_) Switch(now);
  if (!file_) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace engine::log
