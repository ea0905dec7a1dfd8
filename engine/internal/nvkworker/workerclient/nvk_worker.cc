#include "engine/internal/nvkworker/workerclient/nvk_worker.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <thread>

#include "engine/config/config.h"
#include "engine/tools/log/log.h"
#include "go/format.h"
#include "zrpc/errors/errors.h"

namespace engine::workerclient {

namespace {

namespace codes = zrpc::errors;

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

}  // namespace

NVKWorkerRuntime::~NVKWorkerRuntime() {
  if (cancel_) cancel_();
  if (done_.valid()) done_.wait();
}

go::Error NVKWorkerRuntime::WaitError(const go::Context& ctx) {
  auto stop = ctx.AfterFunc([this] {
    std::lock_guard<std::mutex> lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return !errors_.empty() || ctx.IsDone(); });
  go::Error err = errors_.empty() ? go::Error() : errors_.front();
  lock.unlock();
  if (!stop()) {
    std::lock_guard<std::mutex> wait_for_callback(mu_);
  }
  return err;
}

void CloseDialedClients(std::vector<std::unique_ptr<Client>>* clients) {
  auto [ctx, cancel] = go::WithTimeout(go::Context::Background(), std::chrono::seconds(3));
  for (auto& client : *clients) {
    (void)client->Unregister(ctx, "startup failed");
    (void)client->Close();
  }
  cancel();
}

go::Error StartNVKWorker(const go::Context& ctx, const WorkerSettings& settings,
                         std::unique_ptr<NVKWorkerRuntime>* runtime) {
  runtime->reset();
  if (Trim(settings.manager).empty()) return nullptr;
  go::Error err;
  if (Trim(settings.worker_endpoint).empty()) {
    err = codes::New(codes::kInvalidArgument, "--nvk-worker-endpoint is required when --nvk-workermgr is set");
  } else if (Trim(settings.worker_config).empty()) {
    err = codes::New(codes::kInvalidArgument, "--nvk-worker-config is required when --nvk-workermgr is set");
  }
  if (err) {
    engine::log::ErrorWithContextf(ctx, "NVK worker not started: %+v", err);
    return err;
  }
  const std::string endpoint = Trim(settings.worker_endpoint);
  char host[HOST_NAME_MAX + 1] = {0};
  std::string hostname = ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();

  engine::config::NvkWorkerCluster cluster;
  if (go::Error e = engine::config::LoadNVKWorkerCluster(settings.worker_config, settings.cluster_name, &cluster)) {
    return e;
  }
  if (cluster.Workers.empty()) {
    return codes::New(codes::kInvalidArgument,
                      go::Sprintf("nvk worker cluster %q has no workers", cluster.WorkerClusterName));
  }
  const int concurrency = std::max(1, settings.concurrency);

  auto rt = std::make_unique<NVKWorkerRuntime>();
  std::tie(rt->ctx_, rt->cancel_) = go::WithCancel(ctx);
  rt->capacity_ = cluster.Workers.size();
  struct Consumer {
    Client* client;
    std::string binding;
  };
  std::vector<Consumer> consumers;
  for (const auto& worker : cluster.Workers) {
    const std::string name = Trim(worker.WorkerName);
    if (name.empty()) continue;
    Config config;
    config.ManagerEndpoint = settings.manager;
    config.WorkerID = name + "_" + hostname;
    config.WorkerName = name;
    config.WorkerEndpoint = endpoint;
    config.MaxWait = settings.max_wait;
    config.RetryBackoff = settings.retry_backoff;
    std::unique_ptr<Client> client;
    if (go::Error e = Client::Dial(ctx, config, &client)) {
      rt->cancel_();
      CloseDialedClients(&rt->clients_);
      return e;
    }
    rt->clients_.push_back(std::move(client));
    Client* c = rt->clients_.back().get();
    auto [reg_ctx, reg_cancel] = go::WithTimeout(ctx, std::chrono::seconds(30));
    std::vector<std::string> ids;
    go::Error e = c->Register(reg_ctx, &ids);
    reg_cancel();
    if (e) {
      rt->cancel_();
      CloseDialedClients(&rt->clients_);
      // A shutdown that arrives while registering ends worker mode; it is no failure of the
      // engine (which would otherwise exit as if it needed recovery).
      if (ctx.IsDone()) return nullptr;
      return e;
    }
    rt->bindings_.insert(rt->bindings_.end(), ids.begin(), ids.end());
    engine::log::InfoWithContextf(ctx, "NVK worker registered endpoint=%s worker_name=%s worker_id=%s bindings=%s concurrency=%d",
                                  endpoint, name, c->config().WorkerID, Join(ids), concurrency);
    for (const auto& id : ids) consumers.push_back({c, id});
  }

  NVKWorkerRuntime* raw = rt.get();
  auto done = std::make_shared<std::promise<void>>();
  rt->done_ = done->get_future().share();
  std::thread([raw, consumers, concurrency, done] {
    std::vector<std::thread> loops;
    for (const auto& consumer : consumers) {
      loops.emplace_back([raw, consumer, concurrency] {
        go::Error e = consumer.client->RunBinding(raw->ctx_, consumer.binding, concurrency);
        if (!e) return;
        go::Error wrapped = codes::New(codes::kInternalNetwork, "nvk binding " + consumer.binding + ": " + e.Text());
        engine::log::ErrorWithContextf(raw->ctx_, "%+v", wrapped);
        {
          std::lock_guard<std::mutex> lock(raw->mu_);
          if (raw->errors_.size() < raw->capacity_) raw->errors_.push_back(wrapped);
          raw->changed_.notify_all();
        }
        raw->cancel_();
      });
    }
    for (auto& t : loops) t.join();
    done->set_value();
  }).detach();
  *runtime = std::move(rt);
  return nullptr;
}

void StopNVKWorker(const go::Context& ctx, NVKWorkerRuntime* runtime) {
  if (runtime == nullptr) return;
  runtime->cancel_();
  if (runtime->done_.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    engine::log::WarnWithContextf(ctx, "timeout waiting for NVK worker task loops to stop");
  }
  auto [stop_ctx, cancel] = go::WithTimeout(go::Context::Background(), std::chrono::seconds(3));
  for (auto& client : runtime->clients_) {
    if (go::Error err = client->Unregister(stop_ctx, "process stopping")) {
      engine::log::ErrorWithContextf(ctx, "unregister NVK worker: %+v", err);
    }
    if (go::Error err = client->Close()) engine::log::ErrorWithContextf(ctx, "close NVK worker client: %+v", err);
  }
  cancel();
  engine::log::InfoWithContextf(ctx, "NVK worker stopped bindings=%s", Join(runtime->bindings_));
}

}  // namespace engine::workerclient
