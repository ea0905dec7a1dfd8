// brel --local-metrics as a real process: calls of every kind become one-minute rows in the
// metric store when the engine stops, and the loopback dashboard answers its HTTP cases.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <regex>

#include "asr.grpc.pb.h"
#include "greeting.grpc.pb.h"
#include "support/test_support.h"
#include "system.grpc.pb.h"

namespace zt = zelkor::testing;
using namespace std::chrono_literals;

namespace {

class LocalMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::WriteFile(dir.file("package.json"), R"([{"module":"settings","package":"settings_main","version":"1"}])");
    socket = dir.file("e.sock");
    db = dir.file("metrics/api.sqlite");
    StartEngine();
  }
  void StartEngine() {
    engine = zt::Process::Start(zt::BinaryPath("brel"),
                                {"--host", socket, "--appconfig", dir.file("package.json"), "--appdata",
                                 dir.file("data"), "--analysis-mode", "cloud", "--local-metrics",
                                 "--local-metrics-db", "  " + db + " "});
    ASSERT_TRUE(engine->WaitForStdout("to start grpc server", 20s)) << engine->AllOutput();
    std::smatch m;
    std::string out = engine->AllOutput();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("local metrics dashboard: http://127\\.0\\.0\\.1:(\\d+), database: (\\S+)")))
        << out;
    port = std::stoi(m[1]);
    EXPECT_EQ(m[2], db);  // the flag's value trimmed
  }
  std::shared_ptr<grpc::Channel> Channel() { return grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials()); }
  static void Deadline(grpc::ClientContext* ctx) { ctx->set_deadline(std::chrono::system_clock::now() + 10s); }

  zt::TempDir dir;
  std::string socket, db;
  int port = 0;
  std::unique_ptr<zt::Process> engine;
};

struct StoredRow {
  std::string tag1, tag2, tag3, tag4, tag5, timestamp, event_id;
  int64_t count, sum, min, p50, p99, max;
};

std::vector<StoredRow> ReadRows(const std::string& path) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h,
                     "SELECT tag1, tag2, tag3, tag4, tag5, timestamp, event_id, count, sum, min, p50, p99, max "
                     "FROM api_metrics_1m WHERE namespace='zelkor' AND service_name='brel' AND metric_name='request'",
                     -1, &s, nullptr);
  std::vector<StoredRow> rows;
  while (sqlite3_step(s) == SQLITE_ROW) {
    auto t = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i))); };
    auto n = [&](int i) { return sqlite3_column_int64(s, i); };
    rows.push_back({t(0), t(1), t(2), t(3), t(4), t(5), t(6), n(7), n(8), n(9), n(10), n(11), n(12)});
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  return rows;
}

TEST_F(LocalMetrics, EveryCallBecomesOneObservationFlushedAtSigterm) {
  auto channel = Channel();
  auto greeting = Greeting::NewStub(channel);
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    zrpc::common::EmptyRequest req;
    GreetingResponse resp;
    ASSERT_TRUE(greeting->SayHello(&ctx, req, &resp).ok());
  }
  {  // a handler failing with a status error (no handler is installed for it)
    grpc::ClientContext ctx;
    Deadline(&ctx);
    system_pb::CleanupRequest req;
    zrpc::common::EmptyResponse resp;
    ASSERT_TRUE(system_pb::System::NewStub(channel)->Cleanup(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.head().code(), 999);
  }
  {  // a streamed call
    grpc::ClientContext ctx;
    Deadline(&ctx);
    auto stream = asr::Asr::NewStub(channel)->StreamRecognize(&ctx);
    stream->WritesDone();
    asr::StreamRecognizeResponse resp;
    while (stream->Read(&resp)) {
    }
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }

  auto stopped = std::chrono::steady_clock::now();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(15s), 0) << engine->AllOutput();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 6s);  // the flush is bounded by its 5 s deadline

  std::map<std::string, StoredRow> by_method;
  for (const StoredRow& r : ReadRows(db)) by_method[r.tag3 + " " + r.tag1 + " " + r.tag2 + " " + r.tag4] = r;
  ASSERT_EQ(by_method.size(), 3u);
  const StoredRow& hello = by_method.at("/Greeting/SayHello succ  unary");
  EXPECT_EQ(hello.count, 3);
  EXPECT_LE(hello.min, hello.p50 + 1);
  EXPECT_LE(hello.p50, hello.p99);
  EXPECT_LE(hello.max, hello.sum);
  EXPECT_GE(hello.sum, hello.min * 3);
  EXPECT_TRUE(std::regex_match(hello.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << hello.timestamp;
  EXPECT_TRUE(std::regex_match(hello.event_id, std::regex(R"(zelkor\|brel\|[^|]*\|-?[0-9a-z]+-[0-9a-z]+-1:[0-2])")))
      << hello.event_id;
  EXPECT_EQ(by_method.at("/system.System/Cleanup fail Unimplemented unary").count, 1);
  EXPECT_EQ(by_method.at("/asr.Asr/StreamRecognize fail Unimplemented stream").count, 1);
}

TEST_F(LocalMetrics, DashboardHttpCases) {
  std::string host = "127.0.0.1:" + std::to_string(port), origin = "http://" + host;
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20, 0);
  const std::string range = R"("start":"2026-01-01T00:00:00Z","end":"2099-01-01T00:00:00.5+02:00")";
  struct Case {
    std::string method, path;
    httplib::Headers headers;
    std::string body, content_type;
    int status;
    std::string reply;  // prefix of the body; empty: not checked
  } cases[] = {
      {"GET", "/", {{"Host", "localhost:" + std::to_string(port)}}, "", "", 403, "invalid Host\n"},
      {"POST", "/api/query", {{"Origin", "http://evil.example"}}, "{}", "application/json", 403, "invalid Origin\n"},
      {"GET", "/api/dashboard", {{"Origin", "http://evil.example"}}, "", "", 200, "{\"schemaVersion\":1,"},
      {"POST", "/api/query", {{"Origin", origin}}, "{\"sql\":\"SELECT 1 AS one\"," + range + "}",
       "Application/JSON; charset=utf-8", 200, "{\"columns\":[\"one\"],\"rows\":[[1]]}\n"},
      {"POST", "/api/query", {}, "{\"sql\":\"SELECT 1\"," + range + "}", "text/plain", 415,
       "Content-Type must be application/json\n"},
      {"POST", "/api/query", {}, "{\"sql\":\"SELECT 1\"," + range + "}", "application/json; charset", 415, ""},
      {"POST", "/api/query", {}, "{\"sql\":\"" + std::string(16385 - 11 - range.size(), ' ') + "\"," + range + "}",
       "application/json", 413, "request body too large\n"},
      {"POST", "/api/query", {}, "{\"sql\":\"" + std::string(16384 - 11 - range.size(), ' ') + "\"," + range + "}",
       "application/json", 400, "SQL exceeds 8192 bytes\n"},  // at the body limit: read, then refused
      {"PUT", "/api/dashboard", {}, std::string(262145, ' '), "application/json", 413, "request body too large\n"},
      {"POST", "/api/query", {}, "{\"sql\":\"SELECT 1\",\"x\":1," + range + "}", "application/json", 400,
       "invalid JSON request\n"},
      {"POST", "/api/query", {}, "{\"sql\":\"SELECT 1\"," + range + "} {}", "application/json", 400,
       "invalid JSON request\n"},
      {"POST", "/api/overview", {}, R"({"start":"yesterday","end":"2026-01-01T00:00:00Z"})", "application/json", 400,
       "invalid start time\n"},
      {"POST", "/api/overview", {}, R"({"start":"2026-01-01T00:00:00Z","end":"2026-01-01T00:00:00Z"})",
       "application/json", 400, "invalid end time or range\n"},
      {"POST", "/api/query", {}, "{\"sql\":\"DELETE FROM api_metrics_1m\"," + range + "}", "application/json", 400,
       "SQL must start with SELECT or WITH\n"},
      {"POST", "/api/query", {},
       "{\"sql\":\"WITH x AS (SELECT 1) DELETE FROM api_metrics_1m\"," + range + "}", "application/json", 400,
       "query local metrics: not authorized\n"},
      {"POST", "/api/query", {},
       "{\"sql\":\"WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM r) SELECT count(*) FROM r\"," + range +
           "}",
       "application/json", 408, "query timed out\n"},
      {"POST", "/api/query", {}, "{\"sql\":\"SELECT count(*) AS n FROM api_metrics_1m\"," + range + "}",
       "application/json", 200, "{\"columns\":[\"n\"],\"rows\":[[0]]}\n"},  // the reader serves again
      {"GET", "/metrics", {}, "", "", 404, "404 page not found\n"},
      {"DELETE", "/api/dashboard", {}, "", "", 405, ""},
      {"GET", "/api/query", {}, "", "", 405, ""},
      {"GET", "/", {}, "", "", 200, "<!doctype html>"},
  };
  for (const Case& c : cases) {
    httplib::Result res = c.method == "GET"    ? client.Get(c.path.c_str(), c.headers)
                          : c.method == "POST" ? client.Post(c.path.c_str(), c.headers, c.body, c.content_type.c_str())
                          : c.method == "PUT"  ? client.Put(c.path.c_str(), c.headers, c.body, c.content_type.c_str())
                                               : client.Delete(c.path.c_str(), c.headers);
    ASSERT_TRUE(res) << c.method << " " << c.path << " " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 80) << " -> " << res->body;
    EXPECT_EQ(res->body.substr(0, c.reply.size()), c.reply) << c.method << " " << c.path << " " << c.body.substr(0, 80);
    if (c.status == 405) EXPECT_FALSE(res->get_header_value("Allow").empty());
  }

  // A saved dashboard comes back byte for byte; an invalid one is refused with its reason.
  std::string edited = "{\"schemaVersion\":1, \"title\":\"Edited\",\"refreshSeconds\":5,\"panels\":[{\"id\":\"a\","
                       "\"title\":\"A\",\"kind\":\"table\",\"sql\":\"SELECT :start AS s, :end AS e\"}]}\n\n";
  auto put = client.Put("/api/dashboard", edited, "application/json; charset=utf-8");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  auto bad = client.Put("/api/dashboard", "{\"schemaVersion\":1,\"title\":\"x\",\"refreshSeconds\":4,\"panels\":[]}",
                        "application/json");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "invalid dashboard: dashboard refreshSeconds must be between 5 and 3600\n");
  auto got = client.Get("/api/dashboard");
  EXPECT_EQ(got->body, edited);
  auto overview = client.Post("/api/overview", "{" + range + "}", "application/json");
  EXPECT_EQ(overview->body, "{\"dashboard\":{\"schemaVersion\":1,\"title\":\"Edited\",\"refreshSeconds\":5,\"panels\":"
                            "[{\"id\":\"a\",\"title\":\"A\",\"kind\":\"table\",\"sql\":\"SELECT :start AS s, :end AS "
                            "e\"}]},\"results\":[{\"columns\":[\"s\",\"e\"],\"rows\":[[\"2026-01-01T00:00:00.000Z\","
                            "\"2098-12-31T22:00:00.500Z\"]]}]}\n");
}

// The page as a user sees it, in headless Chromium, over rows that real calls left in the store.
TEST_F(LocalMetrics, DashboardPageInHeadlessChromium) {
  const std::string scripts = ZELKOR_DASHBOARD_BROWSER_DIR;
  ASSERT_TRUE(std::filesystem::exists(scripts + "/node_modules/playwright-core")) << "run scripts/setup";
  {
    auto channel = Channel();
    for (int i = 0; i < 4; ++i) {
      grpc::ClientContext ctx;
      Deadline(&ctx);
      GreetingResponse resp;
      ASSERT_TRUE(Greeting::NewStub(channel)->SayHello(&ctx, zrpc::common::EmptyRequest(), &resp).ok());
    }
    grpc::ClientContext ctx;
    Deadline(&ctx);
    zrpc::common::EmptyResponse resp;
    ASSERT_TRUE(system_pb::System::NewStub(channel)->Cleanup(&ctx, system_pb::CleanupRequest(), &resp).ok());
  }
  // The calls' window is written when the engine stops; the next engine shows it.
  engine->Signal(SIGTERM);
  ASSERT_EQ(engine->Wait(15s), 0) << engine->AllOutput();
  StartEngine();

  std::filesystem::path out = std::filesystem::path(ZELKOR_TEST_OUTPUT_DIR);
  std::filesystem::create_directories(out);
  std::string screenshot = (out / "dashboard_overview.png").string();
  auto run = zt::Run(ZELKOR_NODE, {scripts + "/dashboard_page.mjs", "http://127.0.0.1:" + std::to_string(port), "5",
                                   dir.file("chromium-profile"), screenshot},
                     90s);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("dashboard page ok"), std::string::npos) << run.out << run.err;
  EXPECT_TRUE(std::filesystem::exists(screenshot));
}

}  // namespace
