// The loopback dashboard server: the page and a small JSON interface over the metric store on
// 127.0.0.1 with a port the system picks. Every request must be addressed to that exact address
// (Host), and changes must come from the page itself or name no Origin.
//
//   GET  /api/dashboard   the stored definition, byte for byte
//   PUT  /api/dashboard   validate and store a definition
//   POST /api/query       {"sql","start","end"}: one read-only query
//   POST /api/overview    {"start","end"}: every panel's result
//   GET  /                the page (any other GET path: 404)
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "go/error.h"

namespace httplib {
class Server;
}

namespace zrpc::report_metric::local_dashboard {

class Store;

// The page, one self-contained HTML document.
const std::string& IndexHTML();

class Server {
 public:
  ~Server();
  // Listens on 127.0.0.1:0 and serves in the background; `store` must outlive the server.
  static go::Error Start(Store* store, std::unique_ptr<Server>* out);
  // "http://127.0.0.1:<port>".
  const std::string& URL() const { return url_; }
  // Stops listening, cuts open connections and waits for the serving task; later calls return
  // the first result.
  go::Error Close();

 private:
  Server() = default;
  void Register();

  Store* store_ = nullptr;
  std::unique_ptr<httplib::Server> http_;
  std::string url_, host_;
  std::thread task_;
  std::once_flag close_once_;
  go::Error close_err_;
};

}  // namespace zrpc::report_metric::local_dashboard
