#include "fake_center.h"

#include <unistd.h>

namespace worker_test {

using namespace norvik::center;

FakeCenter::FakeCenter(std::string socket_path) : path_(std::move(socket_path)) { Start(); }

FakeCenter::~FakeCenter() { Stop(); }

void FakeCenter::Start() {
  ::unlink(path_.c_str());
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path_, grpc::InsecureServerCredentials());
  builder.RegisterService(this);
  server_ = builder.BuildAndStart();
}

void FakeCenter::Stop() {
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server_->Wait();
    server_.reset();
  }
  ::unlink(path_.c_str());
}

void FakeCenter::Notify() { cv_.notify_all(); }

bool FakeCenter::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    lock.unlock();
    bool ok = done();
    lock.lock();
    if (ok) return true;
    if (cv_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until) {
      lock.unlock();
      return done();
    }
  }
}

std::vector<RegisterWorkerRequest> FakeCenter::registrations() {
  std::lock_guard<std::mutex> lock(mu_);
  return registrations_;
}
std::vector<ReportStatusRequest> FakeCenter::statuses() {
  std::lock_guard<std::mutex> lock(mu_);
  return statuses_;
}
std::vector<FakeCenter::Chunk> FakeCenter::chunks(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Chunk> out;
  for (const auto& c : chunks_)
    if (c.task_id() == task_id) out.push_back(c);
  return out;
}
int FakeCenter::chunk_attempts(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(mu_);
  return attempts_[task_id];
}
std::vector<FakeCenter::ErrorReport> FakeCenter::errors(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ErrorReport> out;
  for (const auto& e : errors_)
    if (e.task_id() == task_id) out.push_back(e);
  return out;
}
int FakeCenter::unregisters() {
  std::lock_guard<std::mutex> lock(mu_);
  return unregisters_;
}

grpc::Status FakeCenter::RegisterWorker(grpc::ServerContext*, const RegisterWorkerRequest* req,
                                        RegisterWorkerResponse* resp) {
  std::lock_guard<std::mutex> lock(mu_);
  registrations_.push_back(*req);
  resp->set_worker_id("w-" + std::to_string(registrations_.size()));
  resp->set_report_interval_sec(report_interval_sec);
  resp->set_heartbeat_timeout_sec(30);
  Notify();
  return grpc::Status::OK;
}

grpc::Status FakeCenter::UnregisterWorker(grpc::ServerContext*, const UnregisterWorkerRequest*,
                                          UnregisterWorkerResponse*) {
  std::lock_guard<std::mutex> lock(mu_);
  ++unregisters_;
  Notify();
  return grpc::Status::OK;
}

grpc::Status FakeCenter::ReportStatus(grpc::ServerContext*, const ReportStatusRequest* req, ReportStatusResponse*) {
  std::lock_guard<std::mutex> lock(mu_);
  statuses_.push_back(*req);
  Notify();
  return grpc::Status::OK;
}

grpc::Status FakeCenter::ReportResultChunk(grpc::ServerContext*, const Chunk* req, ReportResultChunkResponse* resp) {
  grpc::Status s = grpc::Status::OK;
  resp->set_ack(CHUNK_ACK_ACCEPTED);
  if (on_chunk) s = on_chunk(*req, resp);
  std::lock_guard<std::mutex> lock(mu_);
  ++attempts_[req->task_id()];
  if (s.ok() && (resp->ack() == CHUNK_ACK_ACCEPTED) && resp->error().code().empty()) chunks_.push_back(*req);
  Notify();
  return s;
}

grpc::Status FakeCenter::ReportError(grpc::ServerContext*, const ErrorReport* req, ReportErrorResponse* resp) {
  grpc::Status s = grpc::Status::OK;
  if (on_error) s = on_error(*req, resp);
  std::lock_guard<std::mutex> lock(mu_);
  errors_.push_back(*req);
  Notify();
  return s;
}

grpc::Status FakeCenter::SubscribeNodeOutput(grpc::ServerContext*, const SubscribeNodeOutputRequest* req,
                                             grpc::ServerWriter<NodeOutputChunk>* out) {
  auto it = node_outputs.find(req->node_id());
  if (it == node_outputs.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "node not found: " + req->node_id());
  for (const auto& c : it->second) out->Write(c);
  return grpc::Status::OK;
}

}  // namespace worker_test
