// libdrivewatch's exports, loaded from build/lib the way the host loads them: their path
// checks, error out-parameters and JSON replies.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivewatch.h"
#include "tests/support/test_support.h"

namespace {

namespace testing = zelkor::testing;

using nlohmann::json;

// The library's exports, bound by name.
struct Drivewatch {
  static void* Open() {
    void* handle = dlopen(ZELKOR_LIB_DIR "/libdrivewatch.so", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    return handle;
  }
  template <typename Fn>
  Fn* Bind(Fn*, const char* name) {
    void* fn = dlsym(handle, name);
    if (fn == nullptr) throw std::runtime_error(name);
    return reinterpret_cast<Fn*>(fn);
  }
#define ZK_BIND(name) decltype(&::name) name = Bind(&::name, #name)
  void* handle = Open();  // before the bindings, which use it
  ZK_BIND(mac_free_string);
  ZK_BIND(mac_startDownloadingUbiquitousItemAtURL);
  ZK_BIND(mac_evictUbiquitousItemAtURL);
  ZK_BIND(mac_getFileAttributesAsJSON);
  ZK_BIND(mac_getFileAttributesFastBatchAsJSON);
  ZK_BIND(mac_getUbiquitousItemMetadataAsJSON);
  ZK_BIND(mac_startMonitoringFiles);
  ZK_BIND(mac_getMonitoredFileMetadataAsJSON);
  ZK_BIND(mac_startMonitoringDirectory);
  ZK_BIND(mac_getMonitoredDirectoryRevision);
  ZK_BIND(mac_getMonitoredDirectoryAsJSON);
  ZK_BIND(mac_stopMonitoringDirectory);
  ZK_BIND(mac_enumerateDirectoryAsJSON);
#undef ZK_BIND

  // Takes ownership of a returned text.
  std::optional<std::string> Take(char* text) {
    if (text == nullptr) return std::nullopt;
    std::string out(text);
    mac_free_string(text);
    return out;
  }
};

Drivewatch& Lib() {
  static Drivewatch* lib = new Drivewatch();
  return *lib;
}

// Calls `call` with a fresh error out-parameter; returns the message (empty when none).
template <typename Call>
std::string ErrorOf(Call&& call) {
  char* error = nullptr;
  call(&error);
  std::string out = error ? error : "";
  Lib().mac_free_string(error);
  return out;
}

TEST(DrivewatchExportsTest, PathChecks) {
  auto& d = Lib();
  const char* const bad_paths[] = {nullptr, "bad \xff utf-8"};
  for (const char* bad : bad_paths) {
    SCOPED_TRACE(bad ? "invalid UTF-8" : "null");
    EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_FALSE(d.mac_startDownloadingUbiquitousItemAtURL(bad, e)); }),
              "Invalid URL string");
    EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_FALSE(d.mac_evictUbiquitousItemAtURL(bad, e)); }), "Invalid URL string");
    EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_EQ(d.mac_getFileAttributesAsJSON(bad, e), nullptr); }),
              "Invalid URL string");
    EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_EQ(d.mac_getUbiquitousItemMetadataAsJSON(bad, e), nullptr); }),
              "Invalid URL string");
    EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_EQ(d.mac_getMonitoredFileMetadataAsJSON(bad, e), nullptr); }),
              "Invalid URL string");
    EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_EQ(d.mac_enumerateDirectoryAsJSON(bad, e), nullptr); }),
              "Invalid URL string");
    EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_FALSE(d.mac_startMonitoringDirectory(bad, e)); }),
              "Invalid directory path");
    EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_EQ(d.mac_getMonitoredDirectoryAsJSON(bad, e), nullptr); }),
              "Invalid directory path");
    EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_FALSE(d.mac_stopMonitoringDirectory(bad, e)); }),
              "Invalid directory path");
    EXPECT_EQ(d.mac_getMonitoredDirectoryRevision(bad), 0u);
    // Without an error out-parameter nothing is written anywhere.
    EXPECT_FALSE(d.mac_startDownloadingUbiquitousItemAtURL(bad, nullptr));
    EXPECT_EQ(d.mac_enumerateDirectoryAsJSON(bad, nullptr), nullptr);
  }
  EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_FALSE(d.mac_startMonitoringDirectory("", e)); }), "Invalid directory path");
  EXPECT_EQ(d.mac_getMonitoredDirectoryRevision(""), 0u);
}

TEST(DrivewatchExportsTest, ErrorOutParameterIsNeverCleared) {
  testing::TempDir dir;
  char* error = strdup("left by the caller");
  char* keep = error;
  auto text = Lib().Take(Lib().mac_getFileAttributesAsJSON(dir.path().c_str(), &error));
  EXPECT_TRUE(text);
  EXPECT_EQ(error, keep);
  free(keep);
}

TEST(DrivewatchExportsTest, FileAttributes) {
  testing::TempDir dir;
  testing::WriteFile(dir.file("f.txt"), "hello");
  auto& d = Lib();
  const json file = json::parse(*d.Take(d.mac_getFileAttributesAsJSON(dir.file("f.txt").c_str(), nullptr)));
  EXPECT_EQ(file["NSURLFileSizeKey"], 5);
  EXPECT_EQ(file["NSURLIsDirectoryKey"], false);
  EXPECT_EQ(file["NSURLIsUbiquitousItemKey"], false);
  EXPECT_EQ(file["NSURLFileResourceTypeKey"], "NSURLFileResourceTypeRegular");
  EXPECT_TRUE(file["NSURLContentModificationDateKey"].is_string());
  EXPECT_FALSE(file.contains("NSURLUbiquitousItemDownloadingStatusKey"));  // no cloud drive: no value

  const json folder = json::parse(*d.Take(d.mac_getFileAttributesAsJSON(dir.path().c_str(), nullptr)));
  EXPECT_EQ(folder["NSURLIsDirectoryKey"], true);
  EXPECT_FALSE(folder.contains("NSURLFileSizeKey"));

  const std::string message =
      ErrorOf([&](char** e) { EXPECT_EQ(d.mac_getFileAttributesAsJSON(dir.file("missing").c_str(), e), nullptr); });
  EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
}

TEST(DrivewatchExportsTest, RelativePathsResolveAgainstTheCurrentFolder) {
  testing::TempDir dir;
  testing::WriteFile(dir.file("rel.txt"), "abc");
  mkdir(dir.file("watched").c_str(), 0700);
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto& d = Lib();
  const json file = json::parse(*d.Take(d.mac_getFileAttributesAsJSON("rel.txt", nullptr)));
  EXPECT_EQ(file["NSURLFileSizeKey"], 3);
  const json listing = json::parse(*d.Take(d.mac_enumerateDirectoryAsJSON("./", nullptr)));
  EXPECT_EQ(listing["path"], dir.path());
  // The directory monitor keeps the relative path as it is.
  EXPECT_TRUE(d.mac_startMonitoringDirectory("./watched/", nullptr));
  const json snapshot = json::parse(*d.Take(d.mac_getMonitoredDirectoryAsJSON("watched", nullptr)));
  EXPECT_EQ(snapshot["path"], "watched");
  EXPECT_TRUE(d.mac_stopMonitoringDirectory("watched", nullptr));
  ASSERT_EQ(chdir(old), 0);
}

TEST(DrivewatchExportsTest, BatchAttributes) {
  testing::TempDir dir;
  testing::WriteFile(dir.file("a"), "a");
  auto& d = Lib();
  const json batch = json::array({dir.file("a"), 5, "/missing/zelkor-file"});
  const json out = json::parse(*d.Take(d.mac_getFileAttributesFastBatchAsJSON(batch.dump().c_str(), nullptr)));
  ASSERT_EQ(out["results"].size(), 3u);
  EXPECT_EQ(out["results"][0]["NSURLFileSizeKey"], 1);
  EXPECT_TRUE(out["results"][1].is_null());
  EXPECT_TRUE(out["results"][2].is_null());

  struct Case {
    const char* argument;
    std::string message;
  };
  const Case cases[] = {{"{\"a\":1}", "Invalid URLs JSON"}, {"\"text\"", "Invalid URLs JSON"},
                        {nullptr, "Invalid URLs JSON"}, {"[", "parse error"}};
  for (const auto& c : cases) {
    const std::string message = ErrorOf(
        [&](char** e) { EXPECT_EQ(d.mac_getFileAttributesFastBatchAsJSON(c.argument, e), nullptr); });
    EXPECT_NE(message.find(c.message), std::string::npos) << (c.argument ? c.argument : "null") << ": " << message;
  }
}

TEST(DrivewatchExportsTest, CloudDriveIsNotAvailable) {
  testing::TempDir dir;
  testing::WriteFile(dir.file("f"), "f");
  auto& d = Lib();
  EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_FALSE(d.mac_startDownloadingUbiquitousItemAtURL(dir.file("f").c_str(), e)); }),
            "Failed to start iCloud download");
  EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_FALSE(d.mac_evictUbiquitousItemAtURL(dir.file("f").c_str(), e)); }),
            "Failed to evict iCloud item");
  EXPECT_EQ(*d.Take(d.mac_getUbiquitousItemMetadataAsJSON(dir.file("f").c_str(), nullptr)), "{}");
  // No metadata search: nothing is watched and nothing is cached, all without a message.
  EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_FALSE(d.mac_startMonitoringFiles(nullptr, e)); }), "");
  const json paths = json::array({dir.file("f")});
  EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_FALSE(d.mac_startMonitoringFiles(paths.dump().c_str(), e)); }), "");
  EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_FALSE(d.mac_startMonitoringFiles("{}", e)); }), "Invalid URLs JSON");
  EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_EQ(d.mac_getMonitoredFileMetadataAsJSON(dir.file("f").c_str(), e), nullptr); }),
            "");
}

TEST(DrivewatchExportsTest, EnumerateListsOneLevel) {
  testing::TempDir dir;
  testing::WriteFile(dir.file(".hidden"), "h");
  mkdir(dir.file("sub").c_str(), 0700);
  testing::WriteFile(dir.file("sub/deep"), "d");
  ASSERT_EQ(symlink(dir.file("sub").c_str(), dir.file("link").c_str()), 0);
  auto& d = Lib();
  const json listing = json::parse(*d.Take(d.mac_enumerateDirectoryAsJSON((dir.path() + "/").c_str(), nullptr)));
  EXPECT_EQ(listing["path"], dir.path());
  std::map<std::string, json> by_name;
  for (const auto& item : listing["items"]) by_name[item["name"]] = item;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name[".hidden"]["path"], dir.file(".hidden"));
  EXPECT_EQ(by_name["sub"]["isDirectory"], true);
  EXPECT_EQ(by_name["link"]["isDirectory"], false);  // links are not followed
  EXPECT_EQ(by_name["sub"]["isUbiquitous"], false);
  EXPECT_FALSE(by_name["sub"].contains("size"));

  for (const std::string& bad : {dir.file(".hidden"), dir.file("missing")}) {
    const std::string message =
        ErrorOf([&](char** e) { EXPECT_EQ(d.mac_enumerateDirectoryAsJSON(bad.c_str(), e), nullptr); });
    EXPECT_NE(message.find(bad), std::string::npos) << message;
  }
}

TEST(DrivewatchExportsTest, DirectoryMonitorExports) {
  testing::TempDir dir;
  testing::WriteFile(dir.file("f"), "f");
  auto& d = Lib();
  EXPECT_EQ(d.mac_getMonitoredDirectoryRevision(dir.path().c_str()), 0u);
  EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_EQ(d.mac_getMonitoredDirectoryAsJSON(dir.path().c_str(), e), nullptr); }),
            "Directory is not monitored");
  EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_FALSE(d.mac_startMonitoringDirectory(dir.file("f").c_str(), e)); }),
            "Failed to start directory monitor");
  EXPECT_EQ(ErrorOf([&](char** e) { EXPECT_FALSE(d.mac_stopMonitoringDirectory(dir.path().c_str(), e)); }), "");

  ASSERT_TRUE(d.mac_startMonitoringDirectory(dir.path().c_str(), nullptr));
  const json first = json::parse(*d.Take(d.mac_getMonitoredDirectoryAsJSON(dir.path().c_str(), nullptr)));
  EXPECT_EQ(first, (json{{"path", dir.path()}, {"ready", false}, {"revision", 0}, {"items", json::array()}}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (d.mac_getMonitoredDirectoryRevision(dir.path().c_str()) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const json ready = json::parse(*d.Take(d.mac_getMonitoredDirectoryAsJSON(dir.path().c_str(), nullptr)));
  EXPECT_EQ(ready["revision"], 1);
  ASSERT_EQ(ready["items"].size(), 1u);
  const json item = ready["items"][0];
  EXPECT_EQ(item["path"], dir.file("f"));
  EXPECT_EQ(item["name"], "f");
  EXPECT_EQ(item["size"], 1);
  EXPECT_EQ(item["isDirectory"], false);
  EXPECT_EQ(item["isUbiquitous"], false);
  EXPECT_GT(item["mtimeMs"].get<double>(), 1e12);
  EXPECT_TRUE(d.mac_stopMonitoringDirectory(dir.path().c_str(), nullptr));
}

}  // namespace
