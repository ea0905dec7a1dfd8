#include "worker/cmd/worker/reflection.h"

#include <map>
#include <memory>
#include <shared_mutex>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>

#include "grpc/reflection/v1alpha/reflection.pb.h"
#include "go/strings.h"
#include "worker/cmd/worker/log.h"

namespace worker {

namespace pb = google::protobuf;

namespace {

struct CacheEntry {
  // The pool that owns the types lives as long as the entry (for ever).
  std::shared_ptr<pb::DescriptorPool> pool;
  const pb::Descriptor* request = nullptr;
  const pb::Descriptor* reply = nullptr;
};

std::shared_mutex cache_mu;
std::map<std::string, CacheEntry>& Cache() {
  static auto* cache = new std::map<std::string, CacheEntry>();
  return *cache;
}

// Fetches the descriptor files of `service` from the endpoint's reflection service.
go::Error FetchDescriptors(const go::Context& ctx, EngineConn* conn, const std::string& service,
                           std::vector<std::string>* files) {
  std::unique_ptr<EngineStream> stream;
  go::Error err = conn->Open(ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", {}, &stream);
  if (err) return go::Errorf("failed to open reflection stream: %v", err);
  grpc::reflection::v1alpha::ServerReflectionRequest req;
  req.set_file_containing_symbol(service);
  if (go::Error werr = stream->Write(req))
    return go::Errorf("failed to send reflection request: %v", werr);
  grpc::reflection::v1alpha::ServerReflectionResponse resp;
  go::Error rerr = stream->Read(&resp);
  stream->WritesDone();
  if (rerr) return go::Errorf("failed to receive reflection response: %v", rerr);
  if (!resp.has_file_descriptor_response() || resp.file_descriptor_response().file_descriptor_proto_size() == 0)
    return go::Errorf("no file descriptors returned for service %s", service);
  for (const auto& f : resp.file_descriptor_response().file_descriptor_proto()) files->push_back(f);
  return nullptr;
}

// Falls back to the compiled-in files for whatever the received set does not define.
class CompiledFallback : public pb::DescriptorDatabase {
 public:
  bool FindFileByName(const std::string& name, pb::FileDescriptorProto* out) override {
    const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    if (f == nullptr) return false;
    f->CopyTo(out);
    return true;
  }
  bool FindFileContainingSymbol(const std::string& symbol, pb::FileDescriptorProto* out) override {
    const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileContainingSymbol(symbol);
    if (f == nullptr) return false;
    f->CopyTo(out);
    return true;
  }
  bool FindFileContainingExtension(const std::string&, int, pb::FileDescriptorProto*) override { return false; }
};

}  // namespace

go::Error ResolveDynamicBrelMethod(const go::Context& ctx, EngineConn* conn, const std::string& path,
                                   MessagePtr* request, MessagePtr* reply) {
  {
    std::shared_lock<std::shared_mutex> lock(cache_mu);
    auto it = Cache().find(path);
    if (it != Cache().end()) {
      *request = NewMessage(it->second.request);
      *reply = NewMessage(it->second.reply);
      return nullptr;
    }
  }
  std::string trimmed = path.size() && path[0] == '/' ? path.substr(1) : path;
  std::vector<std::string> parts = go::Split(trimmed, "/");
  if (parts.size() != 2) return go::Errorf("invalid gRPC method path: %s", path);
  const std::string& service_name = parts[0];
  const std::string& method_name = parts[1];

  std::vector<std::string> received;
  go::Error reflection_err = FetchDescriptors(ctx, conn, service_name, &received);
  if (reflection_err) {
    Logf("[WorkerWrapper] Server reflection not supported or failed (%v). Falling back to local global registry.",
         reflection_err);
    received.clear();
  }

  // The received files, by name (a later one replaces an earlier one), built in an order that
  // satisfies their imports, with the compiled-in files behind them for what they lack.
  auto fallback = std::make_shared<CompiledFallback>();
  auto local_db = std::make_shared<pb::SimpleDescriptorDatabase>();
  std::map<std::string, pb::FileDescriptorProto> by_name;
  for (const std::string& raw : received) {
    pb::FileDescriptorProto fd;
    if (!fd.ParseFromString(raw)) continue;
    by_name[fd.name()] = fd;
  }
  for (auto& [name, fd] : by_name) local_db->Add(fd);
  struct Holder {
    std::shared_ptr<pb::SimpleDescriptorDatabase> local;
    std::shared_ptr<CompiledFallback> fallback;
    pb::MergedDescriptorDatabase merged;
    pb::DescriptorPool pool;
    Holder(std::shared_ptr<pb::SimpleDescriptorDatabase> l, std::shared_ptr<CompiledFallback> f)
        : local(std::move(l)), fallback(std::move(f)), merged(local.get(), fallback.get()), pool(&merged) {}
  };
  auto holder = std::make_shared<Holder>(local_db, fallback);
  bool any_failed = false;
  for (auto& [name, fd] : by_name) {
    if (holder->pool.FindFileByName(name) == nullptr) any_failed = true;
  }
  if (any_failed)
    Logf("[WorkerWrapper] Warning: failed to resolve some dependency descriptors from reflection. Proceeding anyway.");

  const pb::ServiceDescriptor* service = nullptr;
  const pb::DescriptorPool* pool = nullptr;
  bool is_other_kind = false;
  for (const pb::DescriptorPool* p : {static_cast<const pb::DescriptorPool*>(&holder->pool),
                                      pb::DescriptorPool::generated_pool()}) {
    if (p == &holder->pool && by_name.empty()) continue;
    service = p->FindServiceByName(service_name);
    if (service) {
      pool = p;
      break;
    }
    if (p->FindMessageTypeByName(service_name) || p->FindEnumTypeByName(service_name) ||
        p->FindFieldByName(service_name) || p->FindMethodByName(service_name))
      is_other_kind = true;
  }
  if (service == nullptr) {
    if (is_other_kind) return go::Errorf("descriptor %s is not a service", service_name);
    return go::Errorf("service descriptor not found after reflection fallback: %v (reflection error: %v)",
                      go::Errorf("proto: not found"), reflection_err);
  }
  const pb::MethodDescriptor* method = service->FindMethodByName(method_name);
  if (method == nullptr) return go::Errorf("method %s not found on service %s", method_name, service_name);
  CacheEntry entry;
  if (pool != pb::DescriptorPool::generated_pool()) entry.pool = std::shared_ptr<pb::DescriptorPool>(holder, &holder->pool);
  entry.request = method->input_type();
  entry.reply = method->output_type();
  {
    std::unique_lock<std::shared_mutex> lock(cache_mu);
    Cache()[path] = entry;
  }
  *request = NewMessage(entry.request);
  *reply = NewMessage(entry.reply);
  return nullptr;
}

}  // namespace worker
