// The worker's pure parts: the method table against the engine schemas, the reply formatters
// and payload mapping, the failure classifications, the runtime-reload argument rewrite, the
// loader path, the request-log cut, and configuration patching on a fixture package tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <google/protobuf/descriptor.h>

#include "asr.pb.h"
#include "support/test_support.h"
#include "vlm.pb.h"
#include "worker/cmd/worker/brel_readiness.h"
#include "worker/cmd/worker/config_patch.h"
#include "worker/cmd/worker/method_table.h"
#include "worker/cmd/worker/services.h"
#include "worker/cmd/worker/worker.h"

namespace zt = zelkor::testing;
namespace pb = google::protobuf;
using namespace worker;

namespace {

TEST(MethodTable, EveryEntryMatchesTheEngineSchema) {
  auto defs = AllTaskDefs();
  EXPECT_EQ(defs.size(), 22u + 1u + 14u);
  for (const BrelTaskDef* d : defs) {
    ASSERT_NE(d->request, nullptr) << d->method_name;
    ASSERT_NE(d->response, nullptr) << d->method_name;
    auto slash = d->method_name.rfind('/');
    const pb::ServiceDescriptor* svc =
        pb::DescriptorPool::generated_pool()->FindServiceByName(d->method_name.substr(1, slash - 1));
    ASSERT_NE(svc, nullptr) << d->method_name;
    const pb::MethodDescriptor* m = svc->FindMethodByName(d->method_name.substr(slash + 1));
    ASSERT_NE(m, nullptr) << d->method_name;
    EXPECT_EQ(m->input_type(), d->request) << d->method_name;
    EXPECT_EQ(m->output_type(), d->response) << d->method_name;
    EXPECT_EQ(m->server_streaming(), d->is_streaming) << d->method_name;
  }
  using namespace norvik::center;
  EXPECT_EQ(LookupNodeType(NODE_TYPE_FACE, true)->method_name, "/asset_manager.AssetManager/Analyse");
  EXPECT_EQ(LookupNodeType(NODE_TYPE_FACE, false)->method_name, "/asset_manager.AssetManager/AnalyseVideo");
  EXPECT_EQ(LookupNodeType(NODE_TYPE_ASR, true)->method_name, "/asr.Asr/Recognize");
  for (NodeType t : {NODE_TYPE_PROBE, NODE_TYPE_MOCK_ECHO, NODE_TYPE_LLM_CHAT, NODE_TYPE_DYNAMIC_BREL})
    EXPECT_EQ(LookupNodeType(t, false), nullptr) << t;
  EXPECT_EQ(LookupMethod("vlm.Vlm/SearchText"), nullptr);  // exact paths only
  EXPECT_NE(LookupMethod("/vlm.Vlm/SearchText"), nullptr);
}

TEST(MethodTable, FormattersSetTheirKeyAndLeaveOtherDataAlone) {
  asr::RecognizeResponse::Data rec;
  std::string json;
  ASSERT_TRUE(MarshalPayload(rec, &json).is_nil());
  EXPECT_EQ(FormatRecognitionText(rec, json).first,
            R"({"inputToken":0,"isFinal":false,"language":"","outputToken":0,"paragraph":[],"progress":0,"replacePrevious":false,"speakerResult":null,"text":""})");
  rec.add_paragraph()->add_sentence()->mutable_transcription()->set_formattedstring("Hello ");
  rec.add_paragraph()->add_sentence();  // no transcription: adds nothing
  rec.mutable_paragraph(1)->add_sentence()->mutable_transcription()->set_formattedstring("world");
  ASSERT_TRUE(MarshalPayload(rec, &json).is_nil());
  EXPECT_NE(FormatRecognitionText(rec, json).first.find(R"("text":"Hello world")"), std::string::npos);

  asr::CorrectResponse::Data cor;
  auto* s = cor.add_paragraph()->add_sentence();
  s->add_transcription()->set_formattedstring("x");
  s->add_transcription()->set_formattedstring("y");
  ASSERT_TRUE(MarshalPayload(cor, &json).is_nil());
  EXPECT_NE(FormatCorrectedText(cor, json).first.find(R"("corrected_text":"xy")"), std::string::npos);

  vlm::AddResponse::Data add;
  add.add_paragraph()->set_content("a");
  add.add_paragraph()->set_content("b<&>");
  ASSERT_TRUE(MarshalPayload(add, &json).is_nil());
  EXPECT_NE(FormatDescriptionText(add, json).first.find(R"("description":"a b\u003c\u0026\u003e")"), std::string::npos);

  // The wrong data type, or JSON that is not an object, come back unchanged.
  EXPECT_EQ(FormatDescriptionText(rec, "{\"k\":1}").first, "{\"k\":1}");
  EXPECT_EQ(FormatRecognitionText(rec, "[1]").first, "[1]");
}

TEST(Reports, FailureCodeClassification) {
  struct Case {
    const char* message;
    const char* code;
  } cases[] = {
      {"asset_deleted: the file is gone", "ASSET_DELETED"},
      {"  [INPUT_PATH_NOT_FOUND] /x", "INPUT_PATH_NOT_FOUND"},
      {"SOURCE_TEMPORARILY_UNAVAILABLE", "SOURCE_TEMPORARILY_UNAVAILABLE"},
      {R"({"error_code":" brel_runtime_unavailable ","code":"ASSET_DELETED"})", "BREL_RUNTIME_UNAVAILABLE"},
      {R"({"error_code":"other","code":"asset_deleted"})", "ASSET_DELETED"},
      {"ASSET_DELETED_LATER went wrong", "BREL_EXECUTION_ERROR"},
      {"something else", "BREL_EXECUTION_ERROR"},
      {"{not json ASSET_DELETED", "BREL_EXECUTION_ERROR"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyBrelFailureCode(c.message), c.code) << c.message;

  struct Shutdown {
    bool app;
    const char* code;
    const char* message;
    bool mode_changed;
    const char* want_code;
  } shutdowns[] = {
      {false, "CANCELED", "context canceled", true, "ANALYSIS_MODE_CHANGED"},
      {true, "CANCELED", "rpc error: Context Canceled", false, "APP_SHUTDOWN"},
      {true, "STREAM_CLOSED_UNEXPECTEDLY", "EOF", false, "APP_SHUTDOWN"},
      {true, "REPORT_CHUNK_FAILED", "operation canceled", false, "APP_SHUTDOWN"},
      {true, "BREL_EXECUTION_ERROR", "boom", false, "BREL_EXECUTION_ERROR"},
      {false, "CANCELED", "context canceled", false, "CANCELED"},
  };
  for (const Shutdown& s : shutdowns)
    EXPECT_EQ(ClassifyShutdownFailure(s.app, s.code, s.message, s.mode_changed).first, s.want_code) << s.message;

  norvik::center::ErrorInfo info;
  EXPECT_TRUE(CenterReportResponseError(nullptr).is_nil());
  EXPECT_TRUE(CenterReportResponseError(&info).is_nil());
  info.set_code("CHUNK_SAVE_FAILED");
  info.set_message("disk");
  EXPECT_EQ(CenterReportResponseError(&info).Text(), "rpc error: code = Unavailable desc = CHUNK_SAVE_FAILED: disk");
  info.set_code("TASK_GONE");
  EXPECT_EQ(CenterReportResponseError(&info).Text(), "TASK_GONE: disk");
}

TEST(RuntimeReload, ExtraArgumentRewrite) {
  EXPECT_EQ(RuntimeExtraArgs({"F", "--analysis-mode", "cloud", "--hybrid=1"}, "hybrid"),
            (std::vector<std::string>{"F", "--hybrid"}));
  EXPECT_EQ(RuntimeExtraArgs({"--hybrid", "X"}, "cloud"), (std::vector<std::string>{"X", "--analysis-mode=cloud"}));
  EXPECT_EQ(RuntimeExtraArgs({"--analysis-mode=cloud", "Y", "--analysis-mode"}, "local"), (std::vector<std::string>{"Y"}));
}

TEST(EngineChild, LoaderPathAndRequestLogCut) {
  ::unsetenv("LD_LIBRARY_PATH");
  EXPECT_EQ(AppendLibraryPathEnv({"A=1", "B=2"}, "/e"), (std::vector<std::string>{"A=1", "B=2", "LD_LIBRARY_PATH=/e"}));
  EXPECT_EQ(AppendLibraryPathEnv({"LD_LIBRARY_PATH=/a", "B=2", "LD_LIBRARY_PATH=/b"}, "/e"),
            (std::vector<std::string>{"B=2", "LD_LIBRARY_PATH=/e:/b"}));
  ::setenv("LD_LIBRARY_PATH", "/mine", 1);
  EXPECT_EQ(AppendLibraryPathEnv({"LD_LIBRARY_PATH="}, "/e"), (std::vector<std::string>{"LD_LIBRARY_PATH=/e:/mine"}));
  ::unsetenv("LD_LIBRARY_PATH");

  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += (i % 2 ? "é" : "a");
  EXPECT_EQ(TruncateBrelRequestData(thousand), thousand);
  EXPECT_EQ(TruncateBrelRequestData(thousand + "z"), thousand + "…(truncated; original_chars=1001)");

  struct Endpoint {
    const char* text;
    bool tcp;
  } endpoints[] = {{"127.0.0.1:50051", true}, {"localhost:9", true}, {"/tmp/w.sock", false},
                   {"unix:///tmp/w.sock", false}, {"C:\\pipe:x", false}};
  for (const Endpoint& e : endpoints) EXPECT_EQ(IsTcpEndpoint(e.text), e.tcp) << e.text;
  EXPECT_EQ(StripUnixPrefix("unix:///tmp/w.sock"), "/tmp/w.sock");
  EXPECT_EQ(StripUnixPrefix("unix:/tmp/w.sock"), "/tmp/w.sock");
  EXPECT_EQ(StripUnixPrefix("unix"), "unix");
}

TEST(ConfigPatch, FiftyOnePairsInOrder) {
  auto pairs = PatchPairs("/D", {{"rerank", "/D/R_1"}, {"mbase", "/D/M_2"}});
  ASSERT_EQ(pairs.size(), 51u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"C:\\shared\\models\\Qwen_base_0.0.1\\Qwen3.5-2B-Q8_0.gguf",
                                                           "/D/M_2/model.bin"}));
  EXPECT_EQ(pairs[1].first, "C:\\\\shared\\\\models\\\\Qwen_base_0.0.1\\\\Qwen3.5-2B-Q8_0.gguf");
  EXPECT_EQ(pairs[2].first, "/D/Qwen_base_0.0.1/Qwen3.5-2B-Q8_0.gguf");
  EXPECT_EQ(pairs[5 * 7 + 4].first, "/D\\\\Ranker_0.0.1\\\\");  // rerank's doubled form ends with "\\"
  EXPECT_EQ(pairs[5 * 7].second, "/D/R_1");
  EXPECT_EQ(pairs[3 * 7].second, "");  // a module without an entry
  EXPECT_EQ(pairs[49], (std::pair<std::string, std::string>{"C:\\shared\\models", "/D"}));
  EXPECT_EQ(pairs[50].first, "C:\\\\shared\\\\models");
}

TEST(ConfigPatch, RewritesPlaceholdersInThePackageTree) {
  zt::TempDir dir;
  std::string d = dir.path();
  zt::WriteFile(dir.file("package_version.json"),
                R"([{"package":"zk","module":"zudivi","version":"3"},{"package":"rk","module":"rerank","version":"1"},
                    {"package":"rk","module":"rerank","version":"2"},{"package":"fc","module":"face","version":"9"}])");
  std::filesystem::create_directories(d + "/zudivi_medium_3/a/b");
  std::string rerank_file = d + "/zudivi_medium_3/a/config_service.yaml";
  std::string bare_file = d + "/zudivi_medium_3/a/b/config_service.yaml";
  std::string plain_file = d + "/zudivi_medium_3/config_service.yaml";
  zt::WriteFile(rerank_file, "model: \"C:\\\\shared\\\\models\\\\Ranker_0.0.1\"\nface: C:\\shared\\models\\face_ocr_weight\\face_1.0.1\n");
  zt::WriteFile(bare_file, "other: C:\\shared\\models\\misc\\x.bin\n");
  zt::WriteFile(plain_file, "nothing: here\n");
  ::chmod(rerank_file.c_str(), 0640);
  struct stat before;
  ::stat(plain_file.c_str(), &before);

  PatchZudiviConfigs(dir.file("package_version.json"));
  EXPECT_EQ(zt::ReadFile(rerank_file), "model: \"" + d + "/rk_2\"\nface: " + d + "/fc_9\n");
  EXPECT_EQ(zt::ReadFile(bare_file), "other: " + d + "\\misc\\x.bin\n");
  EXPECT_EQ(zt::ReadFile(plain_file), "nothing: here\n");
  struct stat st;
  ::stat(rerank_file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  struct stat after;
  ::stat(plain_file.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
  EXPECT_FALSE(std::filesystem::exists(rerank_file + ".tmp"));

  // Without a "zudivi" entry, or with a list that is not JSON, nothing changes.
  zt::WriteFile(bare_file, "other: C:\\shared\\models\\misc\n");
  for (const char* list : {R"([{"package":"rk","module":"rerank","version":"1"}])", "not json", "{}"}) {
    zt::WriteFile(dir.file("package_version.json"), list);
    PatchZudiviConfigs(dir.file("package_version.json"));
    EXPECT_EQ(zt::ReadFile(bare_file), "other: C:\\shared\\models\\misc\n") << list;
  }
}

}  // namespace
