// "server.yaml", the package list and the worker-cluster file.
#include "engine/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/tests/log_capture.h"
#include "engine/utils/scrambled_file.h"
#include "go/format.h"
#include "support/test_support.h"
#include "zrpc/errors/errors.h"

namespace zt = zelkor::testing;
namespace ec = engine::config;

namespace {

class Config : public ::testing::Test {
 protected:
  void SetUp() override { saved = ec::GlobalConf(); }
  void TearDown() override { ec::GlobalConf() = saved; }
  ec::Server saved;
  zt::TempDir dir;
  engine::testing::LogCapture log;
};

TEST_F(Config, ServerYamlKeysReplaceOnlyWhatTheyName) {
  ec::GlobalConf().generic.Host = "h.sock";
  zt::WriteFile(dir.file("server.yaml"),
                "generic:\n  debug: true\n  appdata: /data\n  other: 1\nclip:\n  decode_strategy: 2\n");
  ASSERT_FALSE(ec::Init(dir.file("server.yaml")));
  EXPECT_TRUE(ec::GlobalConf().generic.Debug);
  EXPECT_EQ(ec::GlobalConf().generic.AppData, "/data");
  EXPECT_EQ(ec::GlobalConf().generic.Host, "h.sock");
  EXPECT_EQ(ec::GlobalConf().clip.DecodeStrategy, 2);
  EXPECT_NE(go::Sprintf("%+v", ec::GlobalConf()).find("Debug:true AppData:/data"), std::string::npos);

  zt::WriteFile(dir.file("empty.yaml"), "");
  EXPECT_EQ(ec::Init(dir.file("empty.yaml")).Text(), "EOF");
  zt::WriteFile(dir.file("bad.yaml"), "generic:\n  debug: maybe\n");
  EXPECT_TRUE(ec::Init(dir.file("bad.yaml")));
  EXPECT_TRUE(ec::GlobalConf().generic.Debug);  // a failed decode leaves the record alone
  EXPECT_TRUE(ec::Init(dir.file("missing.yaml")));
}

TEST_F(Config, PackageListLoadsAndRejectsBadFiles) {
  zt::WriteFile(dir.file("package.json"),
                R"([{"module":"clip","package":"clip_a","version":"1"},{"module":"clip","package":"clip_b","version":"2","x":1}])");
  std::vector<nlohmann::json> packages;
  ASSERT_FALSE(ec::LoadPackageList(go::Context(), dir.file("package.json"), &packages));
  EXPECT_EQ(packages.size(), 2u);
  for (const char* bad : {"", "{}", "[1]", "[{"}) {
    log.clear();
    zt::WriteFile(dir.file("bad.json"), bad);
    EXPECT_TRUE(ec::LoadPackageList(go::Context(), dir.file("bad.json"), &packages)) << bad;
    EXPECT_NE(log.text().find("failed to unmarshal " + dir.file("bad.json")), std::string::npos) << bad;
  }
  EXPECT_TRUE(ec::LoadPackageList(go::Context(), dir.file("none.json"), &packages));
  EXPECT_NE(log.text().find("failed to open " + dir.file("none.json")), std::string::npos);
}

TEST_F(Config, PackageFoldersAndOverrides) {
  ec::Generic& g = ec::GlobalConf().generic;
  g.PackagePath = "/pk";
  g.Packages = {
      {{"module", "clip"}, {"package", "clip_a"}, {"version", "1"}},
      {{"module", "clip"}, {"package", "clip_b"}, {"version", "2"}},
      {{"module", "settings"}, {"package", "settings_main"}, {"version", "3"}},
  };
  EXPECT_EQ(ec::GetPackagePathEx("clip", "jina@3"), "/pk/clip_jina_3");
  EXPECT_EQ(ec::GetPackagePathEx("face", "jina@3@x"), "/pk/face_jina_3");
  EXPECT_EQ(ec::GetPackagePath("clip"), "/pk/clip_a_1");
  EXPECT_EQ(ec::GetPackagePathEx("clip", "b"), "/pk/clip_b_2");
  EXPECT_EQ(ec::GetPackagePathEx("clip", "c"), "/pk/clip_a_1");
  EXPECT_EQ(ec::GetPackagePath("nothing"), "./");
  EXPECT_EQ(ec::GetPackageSettingsPath("nothing"), "/pk/settings_main_3");
  EXPECT_EQ(ec::GetPackageSettingsPath(""), "/pk/settings_main_3");
  EXPECT_EQ(ec::GetPackageSettingsPathEx(" clip ", "b"), "/pk/settings_main_3/clip_b_2");
}

TEST_F(Config, ResourceFolderFallsBackToConfBesideTheProgram) {
  ec::GlobalConf().generic.AppData = dir.path();
  std::string path;
  ASSERT_FALSE(ec::ResourcePath(go::Context(), &path));
  EXPECT_EQ(path, dir.path());
  ec::GlobalConf().generic.AppData = dir.file("missing");
  // A program inside the temporary folder counts as a throw-away build and looks beside its
  // sources instead; the build tree may itself lie under /tmp, so name a temporary folder that
  // cannot hold it.
  const char* old_tmp = std::getenv("TMPDIR");
  std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  go::Error err = ec::ResourcePath(go::Context(), &path);
  if (old_tmp) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(err);
  EXPECT_EQ(path.substr(path.size() - 11), "/tests/conf");
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

struct ClusterCase {
  const char* yaml;
  const char* name;
  const char* error;  // nullptr: loads
};

TEST_F(Config, WorkerClusterFileErrors) {
  ClusterCase cases[] = {
      {"", "", "nvk worker config %q has no cluster \"default\""},
      {"- worker_cluster_name: default\n  workers: []\n", "", "worker cluster \"default\" has no workers"},
      {"- worker_cluster_name: c\n  workers: [{worker_name: a}, {worker_name: ' a'}]\n", "c",
       "worker names must be nonempty and unique in cluster \"c\""},
      {"- worker_cluster_name: c\n  workers: [{worker_name: ''}]\n", "c",
       "worker names must be nonempty and unique in cluster \"c\""},
      {"- worker_cluster_name: c\n  workers: [{worker_name: a}]\n  object_store: {access-key: AK}\n", "c",
       "object_store access-key and secret-key must be supplied together"},
      {"just text", "c", "invalid nvk worker YAML %q: expected cluster list or worker_cluster/object_store mapping"},
      {"- worker_cluster_name: C\n  workers: [{worker_name: a}]\n", "c", "nvk worker config %q has no cluster \"c\""},
  };
  std::string path = dir.file("cluster.yaml");
  for (const auto& c : cases) {
    zt::WriteFile(path, c.yaml);
    ec::NvkWorkerCluster cluster;
    go::Error err = ec::LoadNVKWorkerCluster(path, c.name, &cluster);
    EXPECT_EQ(zrpc::errors::ErrCode(err), 1000) << c.yaml;
    std::string want = c.error;
    if (auto pos = want.find("%q"); pos != std::string::npos) want.replace(pos, 2, go::Quote(path));
    EXPECT_EQ(zrpc::errors::ErrMsg(err), want);
  }
  ec::NvkWorkerCluster cluster;
  EXPECT_EQ(zrpc::errors::ErrMsg(ec::LoadNVKWorkerCluster(dir.file("none.yaml"), "", &cluster))
                .rfind("read nvk worker config " + go::Quote(dir.file("none.yaml")) + ": open ", 0),
            0u);
}

TEST_F(Config, WorkerClusterShapesAndCredentials) {
  std::string path = dir.file("cluster.yaml");
  zt::WriteFile(path,
                "worker_clusters:\n"
                "  - worker_cluster_name: default\n"
                "    workers: [{worker_name: ' w1 '}, {worker_name: w2}]\n"
                "    object_store: {bucket: own}\n"
                "object_store:\n"
                "  bucket: shared\n  access-key: AKIA1\n  secret-key: S3CRET\n  credentials_file: creds\n");
  ec::NvkWorkerCluster cluster;
  ASSERT_FALSE(ec::LoadNVKWorkerCluster(path, "  ", &cluster));
  EXPECT_EQ(cluster.Workers[0].WorkerName, "w1");
  EXPECT_EQ(cluster.ObjectStore.Bucket, "shared");
  EXPECT_EQ(cluster.ObjectStore.CredentialsFile, dir.file("creds"));
  // Secrets never reach a formatted text.
  std::string shown = go::Sprintf("%v %+v", cluster, cluster.ObjectStore);
  EXPECT_EQ(shown.find("S3CRET"), std::string::npos);
  EXPECT_EQ(shown.find("AKIA1"), std::string::npos);
  EXPECT_NE(shown.find("object_store{credentials:redacted}"), std::string::npos);

  ASSERT_FALSE(ec::InitNVKObjectStore(path, ""));
  EXPECT_EQ(ec::NVKObjectStore().SecretKey, "S3CRET");
  ASSERT_FALSE(ec::InitNVKObjectStore("  ", "x"));
  EXPECT_EQ(ec::NVKObjectStore().Bucket, "");
  EXPECT_TRUE(ec::InitNVKObjectStore(dir.file("none.yaml"), ""));

  zt::WriteFile(path, "- worker_cluster_name: default\n  workers: [{worker_name: a}]\n"
                      "  object_store: {credentials_file: /abs/creds}\n");
  ASSERT_FALSE(ec::LoadNVKWorkerCluster(path, "", &cluster));
  EXPECT_EQ(cluster.ObjectStore.CredentialsFile, "/abs/creds");
}

TEST_F(Config, SummaryTemplates) {
  zt::WriteFile(dir.file("config.yaml"), engine::utils::Scramble(
      "prompt:\n  - {name: meeting, type: 2, path: p.md, category: work, desc: d, speaker: true}\n"
      "params: {lang: en}\nextra:\n  7: {k: v}\n"));
  ec::Summary summary;
  ASSERT_FALSE(ec::LoadSummary(go::Context(), dir.file("config.yaml"), &summary));
  ASSERT_EQ(summary.Prompt.size(), 1u);
  EXPECT_EQ(summary.Prompt[0].Name, "meeting");
  EXPECT_EQ(summary.Prompt[0].Type, 2);
  EXPECT_TRUE(summary.Prompt[0].Speaker);
  EXPECT_EQ(summary.Params["lang"], "en");
  EXPECT_EQ(summary.Extra.at(7)["k"], "v");
  zt::WriteFile(dir.file("bad.yaml"), "extra:\n  seven: {k: v}\n");
  EXPECT_TRUE(ec::LoadSummary(go::Context(), dir.file("bad.yaml"), &summary));
  EXPECT_NE(log.text().find("failed to unmarshal yaml " + dir.file("bad.yaml")), std::string::npos);
}

}  // namespace
