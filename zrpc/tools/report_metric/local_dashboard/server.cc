#include "zrpc/tools/report_metric/local_dashboard/server.h"

#include <httplib.h>

#include <cctype>
#include <cstring>

#include "go/format.h"
#include "zrpc/tools/report_metric/local_dashboard/dashboard.h"
#include "zrpc/tools/report_metric/local_dashboard/store.h"

namespace zrpc::report_metric::local_dashboard {

namespace {

using nlohmann::json;

constexpr size_t kMaxQueryBody = 16384;

void Fail(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || std::strchr("()<>@,;:\\\"/[]?=", c) || c == 0x7f) return false;
  return true;
}

// A media type "application/json" with optional well-formed parameters, type in any letter case.
bool HasJSONContentType(const httplib::Request& req) {
  if (!req.has_header("Content-Type")) return false;
  std::string value = req.get_header_value("Content-Type");
  size_t semi = value.find(';');
  std::string type = Trim(std::string_view(value).substr(0, semi));
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type != "application/json") return false;
  while (semi != std::string::npos) {
    size_t next = value.find(';', semi + 1);
    std::string param = Trim(std::string_view(value).substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1));
    semi = next;
    if (param.empty()) continue;
    size_t eq = param.find('=');
    if (eq == std::string::npos || !IsToken(Trim(param.substr(0, eq)))) return false;
    std::string v = Trim(param.substr(eq + 1));
    bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
    if (!quoted && !IsToken(v)) return false;
  }
  return true;
}

json ValueJSON(const Value& v) {
  switch (v.kind) {
    case Value::kInt:
      return v.i;
    case Value::kReal:
      return v.d;
    case Value::kText:
      return v.s;
    default:
      return nullptr;
  }
}

json ResultJSON(const QueryResult& r) {
  json rows = json::array();
  for (const auto& row : r.rows) {
    json out = json::array();
    for (const Value& v : row) out.push_back(ValueJSON(v));
    rows.push_back(std::move(out));
  }
  return json{{"columns", r.columns}, {"rows", std::move(rows)}};
}

void WriteJSON(httplib::Response& res, const std::string& body) {
  res.status = 200;
  res.set_content(body + "\n", "application/json; charset=utf-8");
}

bool Ended(const go::Error& err) { return go::Is(err, go::Canceled()) || go::Is(err, go::DeadlineExceeded()); }

// The request's own context: it ends when the client goes away is not observable here, so it is
// the background; the store's own 5 s deadline bounds every call.
go::Context RequestContext() { return go::Context::Background(); }

}  // namespace

Server::~Server() { Close(); }

go::Error Server::Start(Store* store, std::unique_ptr<Server>* out) {
  std::unique_ptr<Server> s(new Server());
  s->store_ = store;
  s->http_ = std::make_unique<httplib::Server>();
  int port = s->http_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return go::New("listen for local dashboard: " + std::string(strerror(errno)));
  s->host_ = "127.0.0.1:" + std::to_string(port);
  s->url_ = "http://" + s->host_;
  s->Register();
  httplib::Server* http = s->http_.get();
  s->task_ = std::thread([http] { http->listen_after_bind(); });
  *out = std::move(s);
  return nullptr;
}

go::Error Server::Close() {
  std::call_once(close_once_, [this] {
    if (!http_) return;
    http_->stop();
    if (task_.joinable()) task_.join();
  });
  return close_err_;
}

void Server::Register() {
  httplib::Server& h = *http_;
  h.set_read_timeout(5, 0);
  h.set_keep_alive_timeout(1);
  h.set_payload_max_length(kMaxDashboardBytes);
  h.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Host") != host_) {
      Fail(res, 403, "invalid Host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "PUT" || req.method == "POST") {
      std::string origin = req.get_header_value("Origin");
      if (!origin.empty() && origin != url_) {
        Fail(res, 403, "invalid Origin");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The facility's own refusals (a body over the largest limit) get the same plain-text form.
  h.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 413) {
      Fail(res, 413, "request body too large");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));

  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    const std::string& method = req.method;
    bool get = method == "GET" || method == "HEAD";
    if (path == "/api/dashboard") {
      if (get) {
        std::string text;
        if (store_->LoadDashboard(RequestContext(), &text)) return Fail(res, 500, "failed to load dashboard");
        res.status = 200;
        res.set_content(text, "application/json; charset=utf-8");
        return;
      }
      if (method == "PUT") {
        if (!HasJSONContentType(req)) return Fail(res, 415, "Content-Type must be application/json");
        go::Error err = store_->SaveDashboard(RequestContext(), req.body);
        if (err && go::Is(err, InvalidDashboard())) return Fail(res, 400, err.Text());
        if (err) return Fail(res, 500, "failed to save dashboard");
        res.status = 200;
        return;
      }
      res.set_header("Allow", "GET, HEAD, PUT");
      return Fail(res, 405, "Method Not Allowed");
    }
    if (path == "/api/query" || path == "/api/overview") {
      if (method != "POST") {
        res.set_header("Allow", "POST");
        return Fail(res, 405, "Method Not Allowed");
      }
      if (!HasJSONContentType(req)) return Fail(res, 415, "Content-Type must be application/json");
      if (req.body.size() > kMaxQueryBody) return Fail(res, 413, "request body too large");
      json doc;
      bool second = false, trailing = false;
      std::string sql, start_text, end_text;
      bool query = path == "/api/query";
      std::vector<FieldSpec> fields = {{"start", FieldSpec::kText, &start_text}, {"end", FieldSpec::kText, &end_text}};
      if (query) fields.insert(fields.begin(), {"sql", FieldSpec::kText, &sql});
      if (DecodeOneValue(req.body, &doc, &second, &trailing) || DecodeFields(doc, fields))
        return Fail(res, 400, "invalid JSON request");
      std::chrono::system_clock::time_point start, end;
      if (!ParseRFC3339(start_text, &start)) return Fail(res, 400, "invalid start time");
      if (!ParseRFC3339(end_text, &end) || start >= end) return Fail(res, 400, "invalid end time or range");
      go::Error err;
      std::string body;
      if (query) {
        QueryResult r;
        err = store_->Query(RequestContext(), sql, start, end, &r);
        if (!err) body = ResultJSON(r).dump(-1, ' ', false, json::error_handler_t::replace);
      } else {
        OverviewResult o;
        err = store_->QueryOverview(RequestContext(), start, end, &o);
        if (!err) {
          json results = json::array();
          for (const QueryResult& r : o.results) results.push_back(ResultJSON(r));
          body = "{\"dashboard\":" + o.dashboard_json +
                 ",\"results\":" + results.dump(-1, ' ', false, json::error_handler_t::replace) + "}";
        }
      }
      if (err && Ended(err)) return Fail(res, 408, "query timed out");
      if (err) return Fail(res, 400, err.Text());
      return WriteJSON(res, body);
    }
    if (!get) {
      res.set_header("Allow", "GET, HEAD");
      return Fail(res, 405, "Method Not Allowed");
    }
    if (path != "/") return Fail(res, 404, "404 page not found");
    res.status = 200;
    res.set_content(IndexHTML(), "text/html; charset=utf-8");
  };
  h.Get(".*", route);
  h.Put(".*", route);
  h.Post(".*", route);
  h.Delete(".*", route);
  h.Patch(".*", route);
  h.Options(".*", route);
}

}  // namespace zrpc::report_metric::local_dashboard
