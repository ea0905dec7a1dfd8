// fake-brel: a stand-in engine with canned replies for the methods the worker tests call, on
// the socket named by --host. It answers SayHello, a reply stream that never sets a final flag
// (rerank), a stream that does (vlm Add), searches, the System calls, face matching, and a
// service of its own over server reflection. Environment switches:
//   FAKE_BREL_HELLO_CODE   head code of every SayHello answer (default 0)
//   FAKE_BREL_IGNORE_TERM  "1": the terminate signal is ignored
//   FAKE_BREL_SLOW_MS      delay of AllTasks
// Each vlm Add prints "vlm_add analysis_mode=<header>".
// Requests it receives for face matching are printed as "match_request <json>" lines.
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include <google/protobuf/util/json_util.h>

#include "asset_manager.grpc.pb.h"
#include "fakeext/echo.grpc.pb.h"
#include "greeting.grpc.pb.h"
#include "rerank.grpc.pb.h"
#include "search_orchestrator.grpc.pb.h"
#include "test_engine.h"
#include "system.grpc.pb.h"
#include "vlm.grpc.pb.h"

namespace {

std::mutex out_mu;
void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::cout << line << std::endl;
}

int EnvInt(const char* name, int dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : dflt;
}

class Greeter final : public Greeting::Service {
  grpc::Status SayHello(grpc::ServerContext*, const zrpc::common::EmptyRequest* req, GreetingResponse* resp) override {
    resp->mutable_head()->set_code(EnvInt("FAKE_BREL_HELLO_CODE", 0));
    resp->mutable_head()->set_msg("hello");
    *resp->mutable_head()->mutable_commhead() = req->head().commhead();
    resp->mutable_data()->set_message("Hello world");
    return grpc::Status::OK;
  }
};

// One reply per document; a document "FAULT" answers head code 12002, "ERROR" head code 1007.
class Reranker final : public rerank::Rerank::Service {
  grpc::Status Rerank(grpc::ServerContext* ctx, const rerank::RerankRequest* req,
                      grpc::ServerWriter<rerank::RerankResponse>* out) override {
    const auto& docs = req->data().documents();
    for (int i = 0; i < docs.size() && !ctx->IsCancelled(); ++i) {
      rerank::RerankResponse r;
      if (docs[i] == "FAULT") {
        r.mutable_head()->set_code(12002);
        r.mutable_head()->set_msg("runtime restart required");
      } else if (docs[i] == "ERROR") {
        r.mutable_head()->set_code(1007);
        r.mutable_head()->set_msg("[ASSET_DELETED] the asset is gone");
      } else if (docs[i].rfind("SLEEP", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(docs[i].c_str() + 5)));
        continue;
      }
      auto* res = r.mutable_data()->add_results();
      res->set_index(i);
      res->set_relevance_score(1.0f / static_cast<float>(i + 1));
      res->set_content(docs[i]);
      r.mutable_data()->set_progress((i + 1) * 100 / docs.size());
      if (!out->Write(r)) break;
    }
    return grpc::Status::OK;
  }
};

class VlmService final : public vlm::Vlm::Service {
  grpc::Status Add(grpc::ServerContext* ctx, const vlm::AddRequest*, grpc::ServerWriter<vlm::AddResponse>* out) override {
    auto mode = ctx->client_metadata().find("x-zelkor-analysis-mode");
    Print("vlm_add analysis_mode=" +
          (mode == ctx->client_metadata().end() ? std::string("(none)") : std::string(mode->second.data(), mode->second.size())));
    vlm::AddResponse r;
    r.mutable_data()->set_progress(45);
    auto* p = r.mutable_data()->add_paragraph();
    p->set_content("a");
    out->Write(r);
    vlm::AddResponse last;
    last.mutable_data()->set_progress(100);
    last.mutable_data()->set_isfinal(true);
    last.mutable_data()->add_paragraph()->set_content("a");
    last.mutable_data()->add_paragraph()->set_content("b <&>");
    out->Write(last);
    return grpc::Status::OK;
  }
};

class SystemService final : public system_pb::System::Service {
  grpc::Status Statistics(grpc::ServerContext*, const zrpc::common::EmptyRequest* req,
                          system_pb::StatisticsResponse* resp) override {
    *resp->mutable_head()->mutable_commhead() = req->head().commhead();
    resp->mutable_head()->set_cost(7);
    resp->mutable_data()->set_memorytype("unified");
    resp->mutable_data()->set_totalmemory(16);
    auto* t = resp->mutable_data()->add_taskresources();
    t->set_task("asr");
    t->set_loaded(true);
    t->set_activateinstances(2);
    return grpc::Status::OK;
  }
  grpc::Status Cleanup(grpc::ServerContext*, const system_pb::CleanupRequest* req,
                       zrpc::common::EmptyResponse* resp) override {
    resp->mutable_head()->set_msg("cleaned " + std::to_string(req->data().targets_size()));
    return grpc::Status::OK;
  }
  grpc::Status PreRun(grpc::ServerContext*, const system_pb::PreRunRequest* req, system_pb::PreRunResponse* resp) override {
    resp->mutable_data()->set_memorybudget(req->data().memorybudget() / 2);
    auto* a = resp->mutable_data()->add_recommendedrunners();
    a->set_task("outer");
    auto* b = a->add_recommendedrunners();
    b->set_task("inner");
    b->add_recommendedrunners()->set_task("innermost");
    return grpc::Status::OK;
  }
  grpc::Status AllTasks(grpc::ServerContext* ctx, const zrpc::common::EmptyRequest*,
                        system_pb::AllTasksResponse* resp) override {
    int slow = EnvInt("FAKE_BREL_SLOW_MS", 0);
    for (int i = 0; i < slow / 10 && !ctx->IsCancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto* t = resp->mutable_data()->add_tasks();
    t->set_task("asr");
    t->add_sourcetasks()->set_task("vad");
    return grpc::Status::OK;
  }
  grpc::Status PrepareSearch(grpc::ServerContext*, const system_pb::EngineHandoffRequest* req,
                             system_pb::EngineHandoffResponse* resp) override {
    resp->mutable_data()->set_operation_id(req->data().operation_id());
    resp->mutable_data()->set_ready_for_search(true);
    resp->mutable_data()->set_phase("ready");
    resp->mutable_data()->add_services()->set_name("vorn_asr");
    return grpc::Status::OK;
  }
};

// Prints each request, answers each batch with one reply carrying data and one without, and
// ends its stream once the worker has closed its side.
class AssetService final : public asset_manager::AssetManager::Service {
  grpc::Status MatchFilePersons(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<asset_manager::AMAnalyseVideoResponse, asset_manager::MatchFilePersonsRequest>* stream)
      override {
    asset_manager::MatchFilePersonsRequest req;
    int n = 0;
    while (stream->Read(&req)) {
      std::string json;
      google::protobuf::util::MessageToJsonString(req.data(), &json);
      Print("match_request " + json);
      asset_manager::AMAnalyseVideoResponse r;
      r.mutable_data()->set_progress(++n * 10);
      r.mutable_data()->add_key_frames(n);
      stream->Write(r);
      stream->Write(asset_manager::AMAnalyseVideoResponse());  // no data: no chunk
    }
    return grpc::Status::OK;
  }
};

// A query "SLEEP<ms>" answers after that long: one complete, final reply.
class SearchService final : public search_orchestrator::SearchOrchestrator::Service {
  grpc::Status Search(grpc::ServerContext*, const search_orchestrator::SearchRequest* req,
                      grpc::ServerWriter<search_orchestrator::SearchResponse>* out) override {
    const std::string& q = req->data().query();
    if (q.rfind("SLEEP", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(q.c_str() + 5)));
    search_orchestrator::SearchResponse r;
    r.mutable_data()->mutable_complete();
    r.mutable_data()->set_is_final(true);
    out->Write(r);
    return grpc::Status::OK;
  }
};

class EchoService final : public fakeext::Echo::Service {
  grpc::Status Say(grpc::ServerContext*, const fakeext::SayRequest* req,
                   grpc::ServerWriter<fakeext::SayResponse>* out) override {
    fakeext::SayResponse r;
    r.mutable_data()->set_echoed(req->data().text());
    r.mutable_data()->set_progress(100);
    r.mutable_data()->set_is_final(true);
    out->Write(r);
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string host = worker_test::HostFlag(argc, argv);
  if (host.empty()) return 2;
  {
    std::string line = "fake-brel args:";
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    Print(line);
  }
  bool ignore_term = EnvInt("FAKE_BREL_IGNORE_TERM", 0) == 1;
  worker_test::PrepareSignals(ignore_term);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  Greeter greeter;
  Reranker reranker;
  VlmService vlm_service;
  SystemService system_service;
  AssetService asset_service;
  EchoService echo;
  SearchService search;
  return worker_test::ServeUntilStopped(
      "fake-brel", host, {&greeter, &reranker, &vlm_service, &system_service, &asset_service, &echo, &search},
      ignore_term);
}
