#include "engine/brel/pprof.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "engine/tools/log/log.h"
#include "zrpc/errors/errors.h"

namespace engine::brel {

namespace {

// Whether `host` names this machine only.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool SplitHostPort(const std::string& address, std::string* host, int* port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  *host = address.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  std::string p = address.substr(colon + 1);
  if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos || p.size() > 5) return false;
  *port = std::stoi(p);
  return *port <= 65535;
}

const char* const kProfiles[] = {"allocs", "block", "goroutine", "heap", "mutex", "threadcreate"};

class HttpPprof : public PprofServer {
 public:
  HttpPprof() {
    server_.set_read_timeout(5, 0);
    server_.set_keep_alive_timeout(60);
    server_.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      std::string page = "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n";
      for (const char* p : kProfiles) page += std::string("<a href=\"") + p + "?debug=1\">" + p + "</a><br>\n";
      page += "<a href=\"cmdline\">cmdline</a><br>\n</body></html>\n";
      res.set_content(page, "text/html; charset=utf-8");
    });
    server_.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
      std::ifstream in("/proc/self/cmdline", std::ios::binary);
      std::stringstream buf;
      buf << in.rdbuf();
      res.set_content(buf.str(), "text/plain; charset=utf-8");
    });
    auto unsupported = [](const httplib::Request& req, httplib::Response& res) {
      res.status = 501;
      res.set_content(req.path + ": not supported by this engine's runtime\n", "text/plain; charset=utf-8");
    };
    for (const char* route : {"/debug/pprof/profile", "/debug/pprof/symbol", "/debug/pprof/trace"}) {
      server_.Get(route, unsupported);
    }
    server_.Get(R"(/debug/pprof/([A-Za-z0-9_]+))", [unsupported](const httplib::Request& req, httplib::Response& res) {
      for (const char* p : kProfiles) {
        if (req.matches[1] == p) return unsupported(req, res);
      }
      res.status = 404;
      res.set_content("Unknown profile\n", "text/plain; charset=utf-8");
    });
  }
  ~HttpPprof() override { Close(); }

  bool Bind(const std::string& host, int port) {
    int bound = port == 0 ? server_.bind_to_any_port(host.c_str()) : (server_.bind_to_port(host.c_str(), port) ? port : -1);
    if (bound <= 0) return false;
    address_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(bound);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return true;
  }
  std::string address() const override { return address_; }
  void Close() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::string address_;
};

}  // namespace

go::Error StartPprof(const go::Context& ctx, const std::string& address, int64_t block_rate, int64_t mutex_fraction,
                     std::unique_ptr<PprofServer>* out) {
  out->reset();
  if (address.empty()) return go::Error();
  if (block_rate < 0 || mutex_fraction < 0) {
    go::Error err = zrpc::errors::New(1000, "pprof sampling rates must be non-negative");
    log::ErrorWithContextf(ctx, "%+v", err);
    return err;
  }
  std::string host;
  int port = 0;
  if (!SplitHostPort(address, &host, &port)) return go::Errorf("listen tcp %s: address %s: missing port in address", address, address);
  if (!IsLoopbackHost(host)) {
    go::Error err = zrpc::errors::Newf(1000, "pprof address %q must be a loopback address", address);
    log::ErrorWithContextf(ctx, "%+v", err);
    return err;
  }
  auto server = std::make_unique<HttpPprof>();
  if (!server->Bind(host, port)) return go::Errorf("listen tcp %s: bind: address already in use", address);
  // Sampling rates have no counterpart in this runtime; they are accepted and reported.
  log::InfoWithContextf(ctx, "pprof listening at http://%s/debug/pprof/ (block rate=%d, mutex fraction=%d)",
                        server->address(), block_rate, mutex_fraction);
  *out = std::move(server);
  return go::Error();
}

}  // namespace engine::brel
