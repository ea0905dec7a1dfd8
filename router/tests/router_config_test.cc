// The router's command line, configuration file and the text parsers behind them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/router_config.h"
#include "router/router_delivery.h"
#include "support/test_support.h"
#include "common/text_util.h"

namespace {

using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;

RouterRuntimeArgs Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vorn_r0");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse_router_runtime_args(static_cast<int>(argv.size()), argv.data(), kDefaultRouterConfigPath);
}

std::string ParseError(std::vector<std::string> args) {
  try {
    Parse(std::move(args));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(RouterArgs, DefaultsAndPositionalPath) {
  EXPECT_EQ(Parse({}).config_path, "../../app/config/mac/high/config_router.yaml");
  EXPECT_EQ(Parse({"--router-frontend", "ipc:///x"}).config_path, "../../app/config/mac/high/config_router.yaml");
  const RouterRuntimeArgs a = Parse({"/c/r.yaml", "--backend-endpoint", "10=ipc:///tmp/x=y", "--backend-endpoint=11=tcp://h:1",
                                     "--backend-endpoint", "10=ipc:///z", "--router-frontend", "ipc:///f",
                                     "--log_file_dir=/l=1"});
  EXPECT_EQ(a.config_path, "/c/r.yaml");
  EXPECT_EQ(a.backend_endpoints.at(10), "ipc:///z");
  EXPECT_EQ(a.backend_endpoints.at(11), "tcp://h:1");
  EXPECT_EQ(a.router_frontend, "ipc:///f");
  EXPECT_EQ(a.log_file_dir, "/l=1");
  EXPECT_EQ(Parse({"--backend-endpoint", "10=ipc:///tmp/x=y"}).backend_endpoints.at(10), "ipc:///tmp/x=y");
}

TEST(RouterArgs, Errors) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--backend-endpoint"}, "--backend-endpoint requires <serviceID>=<endpoint>"},
      {{"--router-frontend"}, "--router-frontend requires an endpoint"},
      {{"--log-file-dir"}, "--log-file-dir requires a non-empty directory"},
      {{"--log-file-dir="}, "--log-file-dir= requires a non-empty directory"},
      {{"--log-file-dir", "--x"}, "--log-file-dir requires a non-empty directory"},
      {{"--router-frontend=ipc://a"}, "unknown Router argument: --router-frontend=ipc://a"},
      {{"a.yaml", "b.yaml"}, "unknown Router argument: b.yaml"},
      {{"a.yaml", ""}, "unknown Router argument: "},
      {{"--backend-endpoint", "10"}, "--backend-endpoint requires <serviceID>=<endpoint>"},
      {{"--backend-endpoint", "=ipc://a"}, "--backend-endpoint requires <serviceID>=<endpoint>"},
      {{"--backend-endpoint", "10="}, "--backend-endpoint requires <serviceID>=<endpoint>"},
      {{"--backend-endpoint", "x=ipc://a"}, "--backend-endpoint requires a numeric serviceID: x=ipc://a"},
      {{"--backend-endpoint", "99999999999999999999=ipc://a"},
       "--backend-endpoint requires a numeric serviceID: 99999999999999999999=ipc://a"},
      {{"--backend-endpoint", "10a=ipc://a"}, "--backend-endpoint requires a valid serviceID: 10a=ipc://a"},
      {{"--backend-endpoint", "4294967296=ipc://a"},
       "--backend-endpoint requires a valid serviceID: 4294967296=ipc://a"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.args), c.error) << c.args.back();
}

TEST(RouterText, SizeAndLevelParsers) {
  const struct {
    const char* text;
    uint64_t bytes;
  } sizes[] = {{"10 MB", 10485760}, {"512", 512}, {"2kb", 2048}, {"1.5mb", 1048576}, {"1GB", 1073741824},
               {"abc", 10485760}, {"", 10485760}, {"-5mb", 10485760}, {"7b", 7}};
  for (const auto& s : sizes) EXPECT_EQ(parse_size_bytes_or_default(s.text, 10485760), s.bytes) << s.text;

  EXPECT_EQ(parse_log_level_or_default("Warning", LogLevel::INFO), LogLevel::WARN);
  EXPECT_EQ(parse_log_level_or_default("WARN", LogLevel::INFO), LogLevel::WARN);
  EXPECT_EQ(parse_log_level_or_default("debug", LogLevel::INFO), LogLevel::DEBUG);
  EXPECT_EQ(parse_log_level_or_default("Error", LogLevel::INFO), LogLevel::ERROR);
  EXPECT_EQ(parse_log_level_or_default(" info", LogLevel::ERROR), LogLevel::ERROR);
  EXPECT_EQ(parse_log_level_or_default("verbose", LogLevel::INFO), LogLevel::INFO);
  EXPECT_EQ(log_level_to_string(static_cast<LogLevel>(9)), "INFO");
}

TEST(RouterText, EndpointAndPathResolution) {
  EXPECT_EQ(resolve_endpoint("/a/b", "PREFIX/router.sock"), "ipc:///a/b/router.sock");
  EXPECT_EQ(resolve_endpoint("/a/b", "ipc:///x/r.sock"), "ipc:///x/r.sock");
  EXPECT_EQ(resolve_endpoint("/a/b", "tcp://127.0.0.1:5555"), "tcp://127.0.0.1:5555");
  EXPECT_EQ(resolve_endpoint("/a/b", "PREFIX//abs/r.sock"), "ipc:///abs/r.sock");
  EXPECT_EQ(resolve_log_file_path("/a/b", ""), "");
  EXPECT_EQ(resolve_log_file_path("/a/b", "logs/r.log"), "/a/b/logs/r.log");
  EXPECT_EQ(resolve_log_file_path("/a/b", "PREFIX/r.log"), "/a/b/r.log");
  EXPECT_EQ(resolve_log_file_path("/a/b", "/var/r.log"), "/var/r.log");
}

std::string LoadError(const std::string& yaml) {
  TempDir dir;
  WriteFile(dir.file("r.yaml"), yaml);
  try {
    load_router_config(dir.file("r.yaml"));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(RouterConfigFile, KeysAndDefaults) {
  TempDir dir;
  WriteFile(dir.file("r.yaml"),
            "frontend: PREFIX/router.sock\nservices:\n  - {serviceID: 10, backend: PREFIX/a10.sock, controlBackend: x}\n"
            "send_timeout_ms: 70\nlog_max_size: 2kb\nlog_level: Warning\nlog_max_files: 5\nfrontend_stall_timeout_ms: 1\n");
  const RouterConfig c = load_router_config(dir.file("r.yaml"));
  EXPECT_EQ(c.config_dir, dir.path());
  EXPECT_EQ(c.frontend, "PREFIX/router.sock");
  EXPECT_EQ(c.frontend_sndhwm, 10000);
  EXPECT_TRUE(c.frontend_stall_timeout_present);
  ASSERT_EQ(c.services.size(), 1u);
  EXPECT_EQ(c.services[0].serviceID, 10u);
  EXPECT_EQ(c.backend_handoff_timeout_ms, 70);
  EXPECT_EQ(c.log_max_size, 2048u);
  EXPECT_EQ(c.log_level, LogLevel::WARN);
  EXPECT_EQ(c.log_max_files, 5u);

  WriteFile(dir.file("r2.yaml"),
            "frontend: f\nservices: [{serviceID: 1, backend: b}]\nbackend_handoff_timeout_ms: -1\nsend_timeout_ms: 70\n");
  EXPECT_EQ(load_router_config(dir.file("r2.yaml")).backend_handoff_timeout_ms, 0);
}

TEST(RouterConfigFile, Errors) {
  const std::string svc = "services: [{serviceID: 1, backend: b}]\n";
  EXPECT_EQ(LoadError(svc), "config.yaml missing 'frontend' field");
  for (const char* hwm : {"0", "-5", "lots"}) {
    EXPECT_EQ(LoadError("frontend: f\nfrontend_sndhwm: " + std::string(hwm) + "\n" + svc),
              "config.yaml 'frontend_sndhwm' must be a positive integer");
  }
  EXPECT_EQ(LoadError("frontend: f\n"), "config.yaml missing 'services' sequence");
  EXPECT_EQ(LoadError("frontend: f\nservices: 3\n"), "config.yaml missing 'services' sequence");
  EXPECT_EQ(LoadError("frontend: f\nservices: [{serviceID: 1}]\n"), "each service must have 'serviceID' and 'backend'");
  EXPECT_EQ(LoadError("frontend: f\nservices: [7]\n"), "each service must have 'serviceID' and 'backend'");
  EXPECT_EQ(LoadError("frontend: f\nservices: []\n"), "no services defined in config.yaml");
  EXPECT_NE(LoadError("frontend: f\nservices: [{serviceID: -1, backend: b}]\n").find("bad conversion"), std::string::npos);
  EXPECT_NE(LoadError("frontend: f\nbackend_handoff_timeout_ms: soon\n" + svc).find("bad conversion"), std::string::npos);
}

router_delivery::Frames Frames(std::vector<std::string> parts) {
  router_delivery::Frames out;
  for (const auto& p : parts) out.emplace_back(p.data(), p.size());
  return out;
}

TEST(RouterDescribe, Messages) {
  std::string body = R"({"status":2,"service_id":10})";
  body.resize(120, ' ');
  EXPECT_EQ(router_delivery::describe(Frames({"abc", body})), "destination_hex=616263 frames=2 bytes=123 status=2 service_id=10");
  EXPECT_EQ(router_delivery::describe(Frames({R"({"status":3})"})), "destination_hex=7b22737461747573223a337d frames=1 bytes=12");
  EXPECT_EQ(router_delivery::describe(Frames({"a", R"({"status":3})"})), "destination_hex=61 frames=2 bytes=13 status=3");
  EXPECT_EQ(router_delivery::describe(Frames({"a", "not json"})), "destination_hex=61 frames=2 bytes=9");
  EXPECT_EQ(router_delivery::describe(Frames({"a", R"({"transaction_id":"t1","status":[1]})"})),
            "destination_hex=61 frames=2 bytes=37 transaction_id=\"t1\"");
  const std::string long_id(400, 'x');
  const std::string d = router_delivery::describe(Frames({"a", "{\"transaction_id\":\"" + long_id + "\"}"}));
  EXPECT_EQ(d.substr(d.find("transaction_id=") + 15), "\"" + std::string(255, 'x'));
}

}  // namespace
