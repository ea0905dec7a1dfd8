// Token files: what load_token accepts and refuses (checked on the opened file), and how
// initialize_token creates a private file without ever overwriting one.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "mcp_server/common/error.h"
#include "mcp_server/tests/error_outcome.h"
#include "mcp_server/token/token_file.h"
#include "tests/support/test_support.h"

namespace zelkor::mcp::token {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::ReadFile;
using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;

const std::string kSecret = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";

std::string Load(const std::string& path) {
  try {
    return load_token(path);
  } catch (const Error& e) {
    return e.display();
  }
}

void WritePrivate(const std::string& path, const std::string& content, mode_t mode = 0600) {
  WriteFile(path, content);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST(LoadToken, AcceptsTrimmedHexSecrets) {
  TempDir dir;
  std::string path = dir.file("token");
  for (std::string content : {kSecret, kSecret + "\n", "  " + kSecret + " \r\n", "\t" + kSecret}) {
    WritePrivate(path, content);
    EXPECT_EQ(Load(path), kSecret);
  }
  WritePrivate(path, kSecret, 0400);
  EXPECT_EQ(Load(path), kSecret);
}

TEST(LoadToken, RefusesBadContentKindSizeAndPermissions) {
  TempDir dir;
  std::string path = dir.file("token");
  const std::string kBadHex = "invalid_argument: expected a 64-character hexadecimal token";
  std::string with_g = kSecret;
  with_g[10] = 'g';
  for (const std::string& content : {with_g, kSecret.substr(1), kSecret + "a", std::string()}) {
    WritePrivate(path, content);
    EXPECT_EQ(Load(path), kBadHex) << content;
  }
  WritePrivate(path, kSecret + std::string(65, ' '));
  EXPECT_EQ(Load(path), "invalid_argument: invalid token file");
  fs::create_directory(dir.file("folder"));
  EXPECT_EQ(Load(dir.file("folder")), "invalid_argument: invalid token file");
  for (mode_t mode : {0640, 0604, 0660}) {
    WritePrivate(path, kSecret, mode);
    EXPECT_EQ(Load(path), "invalid_argument: token file must not be accessible to group or others") << mode;
  }
  EXPECT_EQ(Load(dir.file("missing")), "io error: No such file or directory");
  WritePrivate(path, "\xff\xfe");
  EXPECT_EQ(Load(path).substr(0, 10), "io error: ");
}

TEST(LoadToken, AFifoIsRefusedWithoutWaitingAndASocketLikeAnyOtherNonFile) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(Load(dir.file("fifo")), "invalid_argument: invalid token file");
  // A socket cannot even be opened; it is still a file of the wrong kind, not an I/O failure.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir.file("sock");
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(Load(path), "invalid_argument: invalid token file");
}

TEST(LoadToken, FollowsLinksButChecksTheTarget) {
  TempDir dir;
  WritePrivate(dir.file("target"), kSecret);
  fs::create_symlink(dir.file("target"), dir.file("link"));
  EXPECT_EQ(Load(dir.file("link")), kSecret);
  ASSERT_EQ(chmod(dir.file("target").c_str(), 0644), 0);
  EXPECT_EQ(Load(dir.file("link")), "invalid_argument: token file must not be accessible to group or others");
}

TEST(LoadToken, RefusesAFileOfAnotherOwner) {
  TempDir dir;
  std::string path = dir.file("token");
  WritePrivate(path, kSecret);
  uid_t other = geteuid() == 65534 ? 65533 : 65534;
  if (chown(path.c_str(), other, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "cannot give the file away";
  EXPECT_EQ(Load(path), "invalid_argument: token file must be owned by the user running the server");
}

std::string Init(const std::string& path) {
  return zelkor::mcp::test::Outcome([&] { initialize_token(path); });
}

TEST(InitializeToken, CreatesPrivateFileAndFolders) {
  TempDir dir;
  std::string path = dir.file("a/b/token");
  ASSERT_EQ(Init(path), "ok");
  struct stat st {};
  ASSERT_EQ(stat(dir.file("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(dir.file("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string secret = ReadFile(path);
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (std::size_t i : {12u, 44u}) EXPECT_EQ(secret[i], '4');
  for (std::size_t i : {16u, 48u}) EXPECT_NE(std::string("89ab").find(secret[i]), std::string::npos);
  EXPECT_EQ(load_token(path), secret);

  // A second creation fails and leaves the first secret alone.
  EXPECT_EQ(Init(path), "io error: File exists");
  EXPECT_EQ(ReadFile(path), secret);
}

TEST(InitializeToken, RefusesRelativePathsAndDanglingLinks) {
  TempDir dir;
  EXPECT_EQ(Init("relative/token"), "invalid_argument: token path must be absolute");
  EXPECT_EQ(Init(""), "invalid_argument: token path must be absolute");
  EXPECT_FALSE(fs::exists("relative"));
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  EXPECT_EQ(Init(dir.file("dangling")), "io error: File exists");
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
}

}  // namespace
}  // namespace zelkor::mcp::token
