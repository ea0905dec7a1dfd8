#include "mcp_server/token/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mcp_server/common/error.h"
#include "mcp_server/common/random_token.h"
#include "mcp_server/common/text.h"
#include "mcp_server/state/private_dir.h"

namespace zelkor::mcp::token {
namespace {

constexpr std::size_t kMaxTokenFileBytes = 128;

// Closes the descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string load_token(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw Error::Io(EINVAL);
  // O_NONBLOCK: opening a FIFO or a device must not wait; non-regular files are refused below.
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    int saved = errno;
    // Some files that are not regular (a socket) cannot be opened at all: they are refused as
    // the wrong kind of file, like those that can.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw Error::InvalidArgument("invalid token file");
    throw Error::Io(saved);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) throw Error::Io(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxTokenFileBytes) {
    throw Error::InvalidArgument("invalid token file");
  }
  if ((st.st_mode & 077) != 0) throw Error::InvalidArgument("token file must not be accessible to group or others");
  if (st.st_uid != geteuid()) throw Error::InvalidArgument("token file must be owned by the user running the server");

  std::string content;
  char buffer[kMaxTokenFileBytes + 1];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::Io(errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kMaxTokenFileBytes) throw Error::InvalidArgument("invalid token file");
  }
  if (!IsValidUtf8(content)) throw Error::IoText("stream did not contain valid UTF-8");
  std::string_view secret = TrimUnicodeWhitespace(content);
  bool ok = secret.size() == 64;
  for (char c : secret) ok = ok && IsHexDigit(c);
  if (!ok) throw Error::InvalidArgument("expected a 64-character hexadecimal token");
  return std::string(secret);
}

void initialize_token(const std::string& path) {
  if (path.empty() || path[0] != '/') throw Error::InvalidArgument("token path must be absolute");
  if (path.find('\0') != std::string::npos) throw Error::Io(EINVAL);
  if (std::string parent = state::ParentFolder(path); !parent.empty()) state::create_private_dir(parent);
  // O_EXCL refuses anything that exists at the path, a dangling symbolic link included.
  FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) throw Error::Io(errno);
  std::string secret = RandomUuidHex() + RandomUuidHex();
  std::size_t written = 0;
  while (written < secret.size()) {
    ssize_t n = write(fd.get(), secret.data() + written, secret.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::Io(errno);
    }
    if (n == 0) throw Error::IoText("failed to write whole buffer");
    written += static_cast<std::size_t>(n);
  }
  while (fsync(fd.get()) != 0) {
    if (errno != EINTR) throw Error::Io(errno);
  }
  if (close(fd.release()) != 0) throw Error::Io(errno);
}

}  // namespace zelkor::mcp::token
