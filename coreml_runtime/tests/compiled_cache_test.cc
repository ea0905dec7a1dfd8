// The compiled-model cache and its content fingerprint: fingerprints equal an independent
// hashlib computation; entries are compiled once, reused, checked and rebuilt when damaged;
// failures leave nothing behind; and between real processes a race compiles once, a killed
// compile's staging is swept, and an older layout's staging is swept only when its lock is free.
#include "coreml_runtime/compiled_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "runtime_test_support.h"

namespace coreml_compiled_cache {
namespace {

namespace fs = std::filesystem;
using coreml_runtime::testing::MakeTinyPackage;
using coreml_runtime::testing::RuntimeTest;
using zelkor::testing::ReadFile;
using zelkor::testing::WriteFile;

std::vector<std::string> PythonFingerprints(const std::vector<std::string>& paths) {
  std::vector<std::string> args = {"-m", "tests.models.fingerprints"};
  args.insert(args.end(), paths.begin(), paths.end());
  zelkor::testing::Process::Options options;
  options.cwd = ZELKOR_SOURCE_DIR;
  auto r = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, args, std::chrono::seconds(60), options);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

class CompiledCacheTest : public RuntimeTest {
 protected:
  // A package of two small files.
  std::string Package(const std::string& name, const std::string& content = "weights") {
    const std::string path = dir_.file(name);
    fs::create_directories(path + "/sub");
    WriteFile(path + "/model.onnx", content);
    WriteFile(path + "/sub/model.json", "{}");
    return path;
  }

  // Callbacks that copy the source as the "compiled" model and count their calls.
  Callbacks Counting() {
    Callbacks c;
    c.compile = [this](const fs::path& source, const fs::path& destination) {
      ++compiles;
      fs::copy(source, destination, fs::copy_options::recursive);
    };
    c.verify = [this](const fs::path& compiled) {
      ++verifies;
      if (!fs::exists(compiled / "model.onnx")) throw std::runtime_error("no model.onnx in " + compiled.string());
    };
    c.log = [this](bool warning, const std::string& line) { log.push_back((warning ? "W " : "I ") + line); };
    return c;
  }

  std::string Logged(const std::string& needle) const {
    for (const auto& line : log) {
      if (line.find(needle) != std::string::npos) return line;
    }
    return "";
  }

  int compiles = 0, verifies = 0;
  std::vector<std::string> log;
};

TEST_F(CompiledCacheTest, FingerprintsEqualAnIndependentComputation) {
  const std::string single = dir_.file("single.mlmodel");
  WriteFile(single, "single file model");
  const std::string renamed = dir_.file("renamed.mlmodel");
  WriteFile(renamed, "single file model");
  const std::string bundle = Package("b.mlpackage");
  fs::create_directories(bundle + "/x");
  WriteFile(bundle + "/x/y", "slash");
  WriteFile(bundle + "/x-y", "dash");
  WriteFile(bundle + "/x.y", "dot");
  const std::string copy = dir_.file("elsewhere/b.mlpackage");
  fs::create_directories(dir_.file("elsewhere"));
  fs::copy(bundle, copy, fs::copy_options::recursive);
  fs::create_directories(copy + "/empty/deeper");  // empty folders add nothing
  const std::string with_empty_file = dir_.file("e.mlpackage");
  fs::copy(bundle, with_empty_file, fs::copy_options::recursive);
  WriteFile(with_empty_file + "/zero", "");

  const std::vector<std::string> paths = {single, renamed, bundle, copy, with_empty_file};
  const std::vector<std::string> want = PythonFingerprints(paths);
  ASSERT_EQ(want.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(content_fingerprint(paths[i]), want[i]) << paths[i];
  EXPECT_EQ(want[0], want[1]);
  EXPECT_EQ(want[2], want[3]);
  EXPECT_NE(want[2], want[4]);
  // Touching a file keeps the fingerprint.
  fs::last_write_time(bundle + "/x/y", fs::last_write_time(bundle + "/x/y") - std::chrono::hours(1));
  EXPECT_EQ(content_fingerprint(bundle), want[2]);

  fs::create_directories(dir_.file("dirs.mlpackage/a/b"));
  const std::string linked = Package("linked.mlpackage");
  fs::create_symlink("model.onnx", linked + "/alias");
  fs::create_symlink(bundle, dir_.file("link.mlpackage"));
  struct Case { std::string path, message; };
  for (const Case& c : {Case{linked, "unsupported entry in model bundle: " + linked + "/alias"},
                        Case{dir_.file("link.mlpackage"), "model is not a regular file or directory: " + dir_.file("link.mlpackage")},
                        Case{dir_.file("missing"), "model is not a regular file or directory: " + dir_.file("missing")},
                        Case{dir_.file("dirs.mlpackage"), "model bundle is empty: " + dir_.file("dirs.mlpackage")}}) {
    EXPECT_EQ(ErrorOf([&] { content_fingerprint(c.path); }), c.message);
  }
}

TEST_F(CompiledCacheTest, CompilesOnceThenReusesTheEntry) {
  const std::string source = Package("my model v2.MLPACKAGE");
  const std::string cache = dir_.file("cache");
  Callbacks callbacks = Counting();
  const Model first = prepare(source, cache, callbacks);
  const std::string fp = content_fingerprint(source);
  const fs::path entry = fs::path(cache) / "sha256-v2" / ("my_model_v2-" + fp);
  EXPECT_EQ(first.compiled_model, entry / "model.mlmodelc");
  EXPECT_EQ(first.cache_directory, fs::path(cache) / "sha256-v2");
  EXPECT_EQ(first.fingerprint, fp);
  EXPECT_FALSE(first.cache_hit);
  EXPECT_FALSE(first.direct);
  EXPECT_EQ(compiles, 1);
  EXPECT_EQ(verifies, 1);
  const std::string manifest = ReadFile((entry / "manifest.json").string());
  EXPECT_EQ(manifest, "{\n  \"compiled_sha256\": \"" + content_fingerprint(first.compiled_model) +
                          "\",\n  \"format\": \"sha256-v2\",\n  \"source\": \"" + source + "\",\n  \"source_sha256\": \"" +
                          fp + "\"\n}\n");
  std::vector<std::string> events;
  for (const auto& line : log) {
    ASSERT_EQ(line.rfind("I [Reranker][CoreMLCache] ", 0), 0u) << line;
    events.push_back(line.substr(26, line.find(' ', 26) - 26));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"source_hash.begin", "source_hash.end", "lock_wait.begin", "lock_wait.end",
                                              "source_recheck.begin", "source_recheck.end", "compile.begin", "compile.end",
                                              "publish_verify.begin", "publish.end"}));

  // Same content and stem in another folder: the same entry, verified once, not compiled.
  fs::create_directories(dir_.file("other"));
  fs::copy(source, dir_.file("other/my model v2.mlpackage"), fs::copy_options::recursive);
  const Model second = prepare(dir_.file("other/my model v2.mlpackage"), cache, callbacks);
  EXPECT_TRUE(second.cache_hit);
  EXPECT_EQ(second.compiled_model, first.compiled_model);
  EXPECT_EQ(compiles, 1);
  EXPECT_EQ(verifies, 2);
  // Another stem: its own entry.
  fs::copy(source, dir_.file("renamed.mlpackage"), fs::copy_options::recursive);
  EXPECT_NE(prepare(dir_.file("renamed.mlpackage"), cache, callbacks).compiled_model, first.compiled_model);
  EXPECT_EQ(compiles, 2);

  // A compiled source is used in place, even with no cache folder.
  const Model direct = prepare(first.compiled_model.parent_path() / "model.mlmodelc", "", callbacks);
  EXPECT_TRUE(direct.direct);
  EXPECT_EQ(direct.cache_directory, entry);
  fs::rename(entry / "model.mlmodelc", entry / "upper.MLMODELC");
  EXPECT_TRUE(prepare(entry / "upper.MLMODELC", "", callbacks).direct);
}

TEST_F(CompiledCacheTest, InvalidEntriesAreRebuilt) {
  const std::string source = Package("m.mlpackage");
  const std::string cache = dir_.file("cache");
  const fs::path entry = fs::path(cache) / "sha256-v2" / ("m-" + content_fingerprint(source));
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string reason;
    bool reject_verify = false;
  };
  const Case cases[] = {
      {"tampered compiled content", [&] { WriteFile((entry / "model.mlmodelc/model.onnx").string(), "evil"); },
       "compiled content digest mismatch"},
      {"oversized manifest", [&] { WriteFile((entry / "manifest.json").string(), std::string(65537, ' ')); },
       "missing or invalid integrity manifest"},
      {"linked manifest", [&] {
         fs::rename(entry / "manifest.json", dir_.file("manifest.json"));
         fs::create_symlink(dir_.file("manifest.json"), entry / "manifest.json"); },
       "missing or invalid integrity manifest"},
      {"entry is a file", [&] { fs::remove_all(entry); WriteFile(entry.string(), "x"); }, "entry is not a directory"},
      {"entry is a link", [&] {
         fs::remove_all(dir_.file("linked-entry"));
         fs::rename(entry, dir_.file("linked-entry"));
         fs::create_symlink(dir_.file("linked-entry"), entry); },
       "entry is not a directory"},
      {"other format", [&] {
         auto j = nlohmann::json::parse(ReadFile((entry / "manifest.json").string()));
         j["format"] = "sha256-v1";
         WriteFile((entry / "manifest.json").string(), j.dump()); },
       "manifest format or source digest mismatch"},
      {"damaged manifest", [&] { WriteFile((entry / "manifest.json").string(), "{\"format\": "); }, "[json.exception.parse_error.101] parse error"},
      {"verify rejects", [] {}, "verify says no", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Callbacks callbacks = Counting();
    prepare(source, cache, callbacks);
    c.damage();
    log.clear();
    compiles = 0;
    if (c.reject_verify) {
      callbacks.verify = [this](const fs::path& p) {
        if (verifies++ == 0) throw std::runtime_error("verify says no");
      };
      verifies = 0;
    }
    const Model model = prepare(source, cache, callbacks);
    EXPECT_FALSE(model.cache_hit);
    EXPECT_EQ(compiles, 1);
    const std::string warning = Logged("cache_invalid action=rebuild");
    EXPECT_EQ(warning.rfind("W ", 0), 0u) << warning;
    EXPECT_NE(warning.find(" reason=" + c.reason), std::string::npos) << warning;
    EXPECT_EQ(content_fingerprint(model.compiled_model), content_fingerprint(source));
    EXPECT_TRUE(prepare(source, cache, Counting()).cache_hit);
    EXPECT_FALSE(fs::exists(dir_.file("linked-entry")) && !fs::exists(dir_.file("linked-entry/manifest.json")));
  }
}

TEST_F(CompiledCacheTest, FailuresLeaveNothingBehind) {
  const std::string source = Package("m.mlpackage");
  const std::string cache = dir_.file("cache");
  const fs::path root = fs::path(cache) / "sha256-v2";
  const std::string entry = "m-" + content_fingerprint(source);
  auto no_staging = [&] {
    if (!fs::exists(root)) return true;
    for (const auto& item : fs::directory_iterator(root)) {
      if (item.path().filename().native().find(".staging") != std::string::npos) return false;
    }
    return !fs::exists(root / entry);
  };
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string error;
    bool logs_failure;
  };
  const Case cases[] = {
      {"callbacks missing", [&] { Callbacks c = Counting(); c.verify = nullptr; return ErrorOf([&] { prepare(source, cache, c); }); },
       "Core ML cache callbacks missing", false},
      {"extension", [&] { return ErrorOf([&] { prepare(dir_.file("m.onnx"), cache, Counting()); }); },
       "unsupported Core ML model extension: " + dir_.file("m.onnx"), false},
      {"empty cache folder", [&] { return ErrorOf([&] { prepare(source, "", Counting()); }); },
       "Core ML compiled cache directory is empty", false},
      {"compile throws", [&] {
         Callbacks c = Counting();
         c.compile = [](const fs::path&, const fs::path& d) { fs::create_directories(d); throw std::runtime_error("compiler broke"); };
         return ErrorOf([&] { prepare(source, cache, c); }); },
       "compiler broke", true},
      {"source changes during the compile", [&] {
         Callbacks c = Counting();
         c.compile = [&](const fs::path& s, const fs::path& d) { fs::copy(s, d, fs::copy_options::recursive); WriteFile(source + "/model.onnx", "new"); };
         return ErrorOf([&] { prepare(source, cache, c); }); },
       "source model changed during Core ML compilation: " + source, true},
      {"linked entry lock", [&] {
         WriteFile(source + "/model.onnx", "weights");
         fs::create_directories(root);
         fs::remove(root / (entry + ".lock"));
         fs::create_symlink(dir_.file("elsewhere.lock"), root / (entry + ".lock"));
         std::string e = ErrorOf([&] { prepare(source, cache, Counting()); });
         fs::remove(root / (entry + ".lock"));
         return e; },
       "cannot open cache lock: " + (root / (entry + ".lock")).string() + ": Too many levels of symbolic links", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    EXPECT_EQ(c.run(), c.error);
    EXPECT_EQ(!Logged("W [Reranker][CoreMLCache] prepare.failed").empty(), c.logs_failure);
    EXPECT_TRUE(no_staging());
    EXPECT_FALSE(fs::exists(dir_.file("elsewhere.lock")));
  }

  // A source path that is not UTF-8 cannot go into the manifest: the compile fails cleanly.
  const std::string odd = Package("bad\xff.mlpackage");
  log.clear();
  EXPECT_NE(ErrorOf([&] { prepare(odd, cache, Counting()); }).find("not valid UTF-8"), std::string::npos);
  EXPECT_FALSE(Logged("prepare.failed").empty());
}

TEST_F(CompiledCacheTest, RacingProcessesCompileOnce) {
  MakeTinyPackage(dir_.path());
  const std::string cache = dir_.file("cache");
  std::vector<std::unique_ptr<zelkor::testing::Process>> racers;
  for (int i = 0; i < 4; ++i) racers.push_back(Probe({"prepare", dir_.file("tiny.mlpackage"), cache}));
  int compiled = 0, hits = 0;
  std::set<std::string> results;
  for (auto& p : racers) {
    ASSERT_EQ(p->Wait(std::chrono::seconds(60)), 0) << p->AllOutput();
    p->JoinReaders();
    auto result = p->WaitForStdout("result ", std::chrono::seconds(1));
    ASSERT_TRUE(result);
    results.insert(result->substr(result->find("compiled=")));
    if (p->WaitForStdout("compile.begin", std::chrono::milliseconds(0))) ++compiled;
    if (result->find("hit=1") != std::string::npos) ++hits;
  }
  EXPECT_EQ(compiled, 1);
  EXPECT_EQ(hits, 3);
  EXPECT_EQ(results.size(), 1u);
}

TEST_F(CompiledCacheTest, KilledCompileAndOlderLayoutStagingAreSwept) {
  MakeTinyPackage(dir_.path());
  const std::string source = dir_.file("tiny.mlpackage");
  const std::string cache = dir_.file("cache");
  auto killed = Probe({"prepare", source, cache, "stall"});
  ASSERT_TRUE(killed->WaitForStdout("compiling", std::chrono::seconds(30))) << killed->AllOutput();
  killed->Kill();
  const fs::path staging = fs::path(cache) / "sha256-v2" /
                           (".tiny-" + content_fingerprint(source) + "." + std::to_string(killed->pid()) + ".staging");
  ASSERT_TRUE(fs::exists(staging));

  // Older layout: one staging folder whose lock is free, one whose lock another process holds,
  // and names that do not fit the layout.
  const std::string hex = "0123456789abcdef";
  for (const std::string& name : std::vector<std::string>{".free-" + hex + ".12.staging.mlmodelc", ".busy-" + hex + ".7.staging.mlmodelc",
                                  ".upper-0123456789ABCDEF.3.staging.mlmodelc", ".short-0123456789abcde.3.staging.mlmodelc"}) {
    fs::create_directories(fs::path(cache) / name);
  }
  const int busy = open((cache + "/busy-" + hex + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(flock(busy, LOCK_EX), 0);

  auto next = Probe({"prepare", source, cache});
  ASSERT_EQ(next->Wait(std::chrono::seconds(60)), 0) << next->AllOutput();
  next->JoinReaders();
  EXPECT_TRUE(next->WaitForStdout("I [Reranker][CoreMLCache] staging_removed path=" + staging.string(), std::chrono::seconds(1)));
  EXPECT_TRUE(next->WaitForStdout("result hit=0", std::chrono::seconds(1)));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(next->WaitForStdout("legacy_staging_removed path=" + cache + "/.free-", std::chrono::seconds(1)));
  EXPECT_FALSE(fs::exists(cache + "/.free-" + hex + ".12.staging.mlmodelc"));
  EXPECT_TRUE(fs::exists(cache + "/.busy-" + hex + ".7.staging.mlmodelc"));
  EXPECT_TRUE(fs::exists(cache + "/.upper-0123456789ABCDEF.3.staging.mlmodelc"));
  EXPECT_TRUE(fs::exists(cache + "/.short-0123456789abcde.3.staging.mlmodelc"));
  close(busy);
}

}  // namespace
}  // namespace coreml_compiled_cache
