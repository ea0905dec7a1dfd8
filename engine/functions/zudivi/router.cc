#include "engine/functions/zudivi/router.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <cerrno>
#include <cstring>
#include <cstdlib>

#include <sys/stat.h>

#include <yaml-cpp/yaml.h>

#include "engine/functions/zudivi/command_lines.h"
#include "engine/functions/zudivi/failure.h"
#include "engine/functions/zudivi/settings.h"
#include "engine/tools/log/log.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {

namespace {

namespace zerr = zrpc::errors;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string TrimCopy(std::string s) {
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The dial gate of a control pool: each token lets one client be made per second, so a
// refusing endpoint is not hammered.
struct DialTokens {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Clock::time_point> tokens;
};

ServiceFactory NewControlServiceFactory(std::shared_ptr<DialTokens> gate) {
  return [gate](const go::Context& ctx, const std::string& endpoint, std::shared_ptr<Service>* out) -> go::Error {
    auto stop = ctx.AfterFunc([gate] {
      std::lock_guard<std::mutex> lock(gate->mu);
      gate->cv.notify_all();
    });
    Clock::time_point token;
    {
      std::unique_lock<std::mutex> lock(gate->mu);
      gate->cv.wait(lock, [&] { return !gate->tokens.empty() || ctx.IsDone(); });
      if (gate->tokens.empty()) {
        stop();
        return ctx.Err();
      }
      token = gate->tokens.front();
      gate->tokens.pop_front();
    }
    auto put_back = [&](Clock::time_point t) {
      std::lock_guard<std::mutex> lock(gate->mu);
      gate->tokens.push_back(t);
      gate->cv.notify_all();
    };
    stop();
    if (token > Clock::now() && ctx.WaitUntil(token)) {
      put_back(token);
      return ctx.Err();
    }
    if (ctx.IsDone()) {
      put_back(token);
      return ctx.Err();
    }
    go::Error err = Service::New(ctx, endpoint, out);
    put_back(Clock::now() + std::chrono::seconds(1));
    return err;
  };
}

// The socket files of the engine's own plan, in table order: service id, data socket, control
// socket (empty when the service binds none). Service 99, the control plane, is a backend of the
// router like any data socket; vorn_b4 binds nothing itself. Short names keep the paths under
// the platform's limit for local socket names.
struct SocketRow {
  uint32_t id;
  const char* program;
  const char* data;
  const char* control;
};
constexpr SocketRow kSocketTable[] = {
    {2, "vorn_l2", "l2.sock", "l2-control.sock"},       {4, "vorn_b4", "b4.sock", ""},
    {99, "", "b4-control.sock", ""},                     {5, "vorn_r5", "r5.sock", "r5-control.sock"},
    {8, "vorn_c8", "c8.sock", "c8-control.sock"},       {10, "vorn_a10", "a10.sock", "a10-control.sock"},
    {14, "vorn_s14", "s14.sock", "s14-control.sock"},   {11, "vorn_zi11", "zi11.sock", "zi11-control.sock"},
    {12, "vorn_di12", "di12.sock", "di12-control.sock"}};

std::string Ipc(const std::string& dir, const char* file) { return "ipc://" + (fs::path(dir) / file).string(); }

struct EndpointPlan {
  std::string frontend;
  std::map<uint32_t, std::string> services;
  std::map<uint32_t, std::string> controls;
};

EndpointPlan MakeVORNEndpointPlan(const std::string& dir) {
  EndpointPlan plan;
  plan.frontend = Ipc(dir, "router.sock");
  for (const SocketRow& row : kSocketTable) {
    plan.services[row.id] = Ipc(dir, row.data);
    if (row.control[0] != '\0') plan.controls[row.id] = Ipc(dir, row.control);
  }
  return plan;
}

// Makes a new owner-only folder with a random decimal name inside `parent`, drawing the name
// again while it is taken.
go::Error MakePrivateDir(const std::string& parent, const std::string& prefix, std::string* out) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint32_t n;
    {
      std::lock_guard<std::mutex> lock(mu);
      n = static_cast<uint32_t>(rng());
    }
    const std::string dir = (fs::path(parent) / (prefix + std::to_string(n))).string();
    if (::mkdir(dir.c_str(), 0700) == 0) {
      *out = dir;
      return nullptr;
    }
    if (errno != EEXIST) return go::Errorf("mkdir %s: %s", dir, std::strerror(errno));
  }
  return go::Errorf("mkdir in %s: no free name", parent);
}

std::mutex& CurrentMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Router>& CurrentSlot() {
  static std::shared_ptr<Router> router;
  return router;
}

}  // namespace

go::Error Router::NewRemote(const std::string& frontend, std::shared_ptr<Router>* out) {
  const std::string endpoint = TrimCopy(frontend);
  if (endpoint.empty()) return zerr::New(zerr::kInvalidArgument, "vorn_r0 router endpoint is empty");
  std::shared_ptr<Router> r(new Router());
  r->front_end_url_ = endpoint;
  *out = std::move(r);
  return nullptr;
}

go::Error Router::New(const go::Context& ctx, const std::string& appconfig, const std::string& appdata, bool hybrid,
                      const std::vector<std::string>& performance_tiers, std::shared_ptr<Router>* out) {
  if (performance_tiers.size() > 1) {
    return zerr::New(zerr::kInvalidArgument, "only one performance tier may be specified");
  }
  const std::string tier = performance_tiers.empty() ? "" : Lower(TrimCopy(performance_tiers[0]));
  if (!tier.empty() && tier != "lowest" && tier != "low" && tier != "medium" && tier != "high") {
    return zerr::Newf(zerr::kInvalidArgument, "invalid performance tier %q: must be one of lowest, low, medium, high",
                      tier);
  }
  std::shared_ptr<Router> r(new Router());
  r->appdata_ = (fs::path(appdata) / "zudivi_services").string();
  if (go::Error err = LoadPackages(ctx, appconfig, &r->packages_)) return err;
  const auto it = r->packages_.find("zudivi");
  if (it == r->packages_.end()) {
    go::Error err = zerr::Newf(zerr::kInvalidData, "package list %s has no zudivi entry", appconfig);
    engine::log::ErrorWithContextf(ctx, "%+v", err);
    return err;
  }
  r->zudivi_dir_ = (fs::path(appconfig).parent_path() / (it->second.package + "_" + it->second.version)).string();
  r->router_source_config_path_ = (fs::path(r->zudivi_dir_) / "macos" / "config_router.yaml").string();
  r->router_config_file_path_ = r->router_source_config_path_;
  r->hybrid_ = hybrid;
  r->performance_tier_ = tier;
  *out = std::move(r);
  return nullptr;
}

go::Error LoadPackages(const go::Context& ctx, const std::string& path, std::map<std::string, PackageEntry>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    go::Error err = go::Errorf("open %s: no such file or directory", path);
    engine::log::ErrorWithContextf(ctx, "%+v", err);
    return err;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json list = json::parse(text, nullptr, false);
  go::Error err;
  if (list.is_discarded() || !list.is_array()) err = go::New("package list is not a JSON array of objects");
  std::map<std::string, PackageEntry> packages;
  for (const json& item : err ? json::array() : list) {
    // An entry without text module and package names cannot name a folder: refuse the list.
    if (!item.is_object() || !item.value("module", json()).is_string() || !item.value("package", json()).is_string()) {
      err = go::New("package list entry without text module and package");
      break;
    }
    PackageEntry e;
    e.module = item["module"].get<std::string>();
    e.package = item["package"].get<std::string>();
    if (item.contains("version") && item["version"].is_string()) e.version = item["version"].get<std::string>();
    if (item.contains("alias") && item["alias"].is_string()) e.alias = item["alias"].get<std::string>();
    const size_t first = e.package.find('_');
    std::string second;
    if (first != std::string::npos) second = e.package.substr(first + 1, e.package.find('_', first + 1) - first - 1);
    if (second == "large" || packages.find(e.module) == packages.end()) packages[e.module] = e;
  }
  if (err) {
    engine::log::ErrorWithContextf(ctx, "failed to marshal: %+v", err);
    return zerr::New(zerr::kInvalidData, err.Text());
  }
  *out = std::move(packages);
  return nullptr;
}

go::Error Router::UseConfiguredEndpoints(const go::Context& ctx) {
  const std::string& path = router_source_config_path_;
  YAML::Node root;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      go::Error err = go::Errorf("open %s: no such file or directory", path);
      engine::log::ErrorWithContextf(ctx, "failed to read Router config: path=%s error=%+v", path, err);
      return err;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      root = YAML::Load(text);
      if (!root.IsMap() && !root.IsNull()) throw YAML::Exception(YAML::Mark::null_mark(), "config is not a mapping");
    } catch (const YAML::Exception& e) {
      go::Error err = go::New(e.what());
      engine::log::ErrorWithContextf(ctx, "failed to decode Router config: path=%s error=%+v", path, err);
      return err;
    }
  }
  std::string frontend;
  std::map<uint32_t, std::string> services, controls;
  try {
    if (root["frontend"]) frontend = root["frontend"].as<std::string>();
    if (const YAML::Node list = root["services"]; list && list.IsSequence()) {
      for (const YAML::Node& item : list) {
        const uint32_t id = item["serviceID"].as<uint32_t>();
        services[id] = item["backend"] ? item["backend"].as<std::string>() : "";
        const std::string control = item["controlBackend"] ? item["controlBackend"].as<std::string>() : "";
        if (!control.empty()) controls[id] = control;
        else controls.erase(id);
      }
    }
  } catch (const YAML::Exception& e) {
    go::Error err = go::New(e.what());
    engine::log::ErrorWithContextf(ctx, "failed to decode Router config: path=%s error=%+v", path, err);
    return err;
  }
  if (services.empty()) {
    go::Error err = zerr::New(zerr::kInvalidData, "router config contains no services");
    engine::log::ErrorWithContextf(ctx, "invalid Router config: path=%s error=%+v", path, err);
    return err;
  }
  if (frontend.empty()) {
    go::Error err = zerr::New(zerr::kInvalidData, "router config missing frontend endpoint");
    engine::log::ErrorWithContextf(ctx, "invalid externally managed Router config: path=%s error=%+v", path, err);
    return err;
  }
  SetEndpoints(frontend, std::move(services), std::move(controls));
  return nullptr;
}

void Router::SetEndpoints(std::string frontend, std::map<uint32_t, std::string> services,
                          std::map<uint32_t, std::string> control_services) {
  std::unique_lock<std::shared_mutex> lock(endpoint_mu_);
  front_end_url_ = std::move(frontend);
  services_ = std::move(services);
  control_services_ = std::move(control_services);
}

std::string Router::frontend() const {
  std::shared_lock<std::shared_mutex> lock(endpoint_mu_);
  return front_end_url_;
}

std::string Router::ServiceEndpoint(uint32_t service_id) const {
  std::shared_lock<std::shared_mutex> lock(endpoint_mu_);
  const auto it = services_.find(service_id);
  return it == services_.end() ? std::string() : it->second;
}

std::string Router::ControlEndpoint(uint32_t service_id) const {
  std::shared_lock<std::shared_mutex> lock(endpoint_mu_);
  const auto it = control_services_.find(service_id);
  return it == control_services_.end() ? std::string() : it->second;
}

std::shared_ptr<ServicePool> Router::service_pool() const {
  std::lock_guard<std::mutex> lock(pool_mu_);
  return service_pool_;
}

go::Error Router::MakeClient(const go::Context& ctx, std::shared_ptr<Service>* out) {
  if (go::Error reset = RecordedRuntimeReset()) return reset;
  std::shared_ptr<ServicePool> pool;
  {
    // Concurrent first callers wait here for the one attempt to build the pool.
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!pool_tried_) {
      pool_tried_ = true;
      pool_err_ = ServicePool::New(ctx, frontend(), CurrentSettings().pool_base, &service_pool_);
    }
    if (pool_err_) return pool_err_;
    pool = service_pool_;
  }
  return pool->Get(ctx, out);
}

void Router::Release(const std::shared_ptr<Service>& client, bool reusable) {
  std::shared_ptr<ServicePool> pool = service_pool();
  if (pool) pool->Release(client, reusable);
  else if (client) client->Dispose();
}

std::shared_ptr<ServicePool> Router::ControlPoolFor(const Payload& payload) {
  int index = 0, size = 1;
  if (payload.is_cancel_tasks) {
    index = 1;
    size = 4;
  } else if (payload.body.is_object() && payload.body.value("action", json()) == json("status")) {
    index = 2;
  }
  std::lock_guard<std::mutex> lock(control_mu_);
  if (!control_pools_[index]) {
    auto tokens = std::make_shared<DialTokens>();
    for (int i = 0; i < size; ++i) tokens->tokens.push_back(Clock::time_point());
    control_pools_[index] = ServicePool::Make(frontend(), 0, size, NewControlServiceFactory(tokens));
    if (controls_closed_) control_pools_[index]->Close();
  }
  return control_pools_[index];
}

std::string Router::BundlePath() {
  std::shared_lock<std::shared_mutex> lock(endpoint_mu_);
  return bundle_path_;
}

void Router::SetBundlePath(std::string path) {
  std::unique_lock<std::shared_mutex> lock(endpoint_mu_);
  bundle_path_ = std::move(path);
}

std::string Router::runtime_dir() const {
  std::shared_lock<std::shared_mutex> lock(endpoint_mu_);
  return runtime_dir_;
}

go::Error Router::PrepareRuntimeEndpoints(const go::Context& ctx) {
  std::unique_lock<std::shared_mutex> lock(endpoint_mu_);
  if (!runtime_dir_.empty()) return nullptr;
  const char* tmp = std::getenv("TMPDIR");
  const std::string parent = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  std::string dir;
  if (go::Error err = MakePrivateDir(parent, "zelkor-vorn-", &dir)) {
    engine::log::ErrorWithContextf(ctx, "failed to create VORN runtime directory: parent=%s error=%+v", parent, err);
    return err;
  }
  EndpointPlan plan = MakeVORNEndpointPlan(dir);
  runtime_dir_ = dir;
  front_end_url_ = std::move(plan.frontend);
  services_ = std::move(plan.services);
  control_services_ = std::move(plan.controls);
  return nullptr;
}

go::Error Router::ReplaceConflictingEndpoints(const go::Context& ctx, const std::string& program) {
  std::unique_lock<std::shared_mutex> lock(endpoint_mu_);
  const SocketRow* row = nullptr;
  for (const SocketRow& r : kSocketTable) {
    if (program == r.program && r.control[0] != '\0') {
      row = &r;
      break;
    }
  }
  if (program != "vorn_r0" && row == nullptr) {
    go::Error err = zerr::Newf(zerr::kInvalidData, "VORN %s has no replaceable bind endpoint", program);
    engine::log::ErrorWithContextf(ctx, "failed to replace conflicting VORN endpoint: service=%s error=%+v", program, err);
    return err;
  }
  std::string dir;
  if (go::Error err = MakePrivateDir(runtime_dir_.empty() ? "/tmp" : runtime_dir_, "", &dir)) {
    engine::log::ErrorWithContextf(ctx, "failed to create replacement VORN socket directory: parent=%s service=%s error=%+v",
                                   runtime_dir_, program, err);
    return zerr::Newf(999, "allocate replacement VORN socket directory: %+v", err);
  }
  if (program == "vorn_r0") {
    // The router binds its frontend and every backend: all of them move.
    EndpointPlan plan = MakeVORNEndpointPlan(dir);
    front_end_url_ = std::move(plan.frontend);
    services_ = std::move(plan.services);
    control_services_ = std::move(plan.controls);
  } else {
    // A model service binds only its control socket.
    control_services_[row->id] = Ipc(dir, row->control);
  }
  return nullptr;
}

go::Error Router::MakeServiceArgsForStart(const go::Context& ctx, const std::string& program,
                                          std::vector<std::string>* args) {
  // Held while the vector is built, so a child never starts with half-replaced endpoints.
  std::shared_lock<std::shared_mutex> lock(endpoint_mu_);
  CommandLinePlan plan;
  plan.zudivi_dir = zudivi_dir_;
  plan.appdata = appdata_;
  plan.frontend = front_end_url_;
  plan.router_config = router_config_file_path_;
  plan.tools = bundle_path_;
  plan.tier = performance_tier_;
  plan.hybrid = hybrid_;
  for (const auto& [id, endpoint] : services_) plan.services[static_cast<int>(id)] = endpoint;
  for (const auto& [id, endpoint] : control_services_) plan.control_services[static_cast<int>(id)] = endpoint;
  plan.packages = packages_;
  std::string readiness;
  return MakeServiceArgs(ctx, plan, program, args, &readiness);
}

void Router::Dispose() {
  {
    std::lock_guard<std::mutex> lock(control_mu_);
    controls_closed_ = true;
    for (auto& p : control_pools_) {
      if (p) p->Close();
    }
  }
  std::shared_ptr<ServicePool> pool = service_pool();
  if (pool) pool->Close();
  std::string dir;
  {
    std::unique_lock<std::shared_mutex> lock(endpoint_mu_);
    dir.swap(runtime_dir_);
  }
  if (!dir.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) {
      engine::log::ErrorWithContextf(go::Context(), "failed to remove VORN runtime directory: path=%s error=%+v", dir,
                                     go::New(ec.message()));
    }
  }
}

Router::~Router() { Dispose(); }

void SetCurrentRouter(std::shared_ptr<Router> router) {
  std::lock_guard<std::mutex> lock(CurrentMu());
  CurrentSlot() = std::move(router);
}

std::shared_ptr<Router> CurrentRouter() {
  std::lock_guard<std::mutex> lock(CurrentMu());
  return CurrentSlot();
}

void Shutdown() {
  std::shared_ptr<Router> router;
  {
    std::lock_guard<std::mutex> lock(CurrentMu());
    router = std::move(CurrentSlot());
    CurrentSlot().reset();
  }
  if (router) router->Dispose();
}

}  // namespace engine::zudivi
