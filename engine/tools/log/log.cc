#include "engine/tools/log/log.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "engine/tools/log/rotating_file.h"
#include "engine/utils/uuid.h"

namespace engine::log {

namespace {

std::atomic<bool> g_caller_reporting{false};

zrpc::log::Format EngineFormat() {
  return zrpc::log::Format{{"time", "level", "userID", "requestID", "file", "func"}, true};
}

// Writes the rendered entries of the levels up to `level` to a rotating file.
class FileHook : public zrpc::log::Hook {
 public:
  FileHook(std::unique_ptr<RotatingFile> file, Level level) : file_(std::move(file)), level_(level) {}
  bool Accepts(Level level) const override { return static_cast<int>(level) <= static_cast<int>(level_); }
  void Write(std::chrono::system_clock::time_point time, Level level, const zrpc::log::Fields& fields,
             std::string_view message) override {
    file_->Write(zrpc::log::RenderLine(EngineFormat(), time, level, fields, message), time);
  }

 private:
  std::unique_ptr<RotatingFile> file_;
  Level level_;
};

}  // namespace

zrpc::log::Logger& Engine() {
  static zrpc::log::Logger* logger = new zrpc::log::Logger(EngineFormat(), Level::kWarning);
  return *logger;
}

void SetCallerReporting(bool on) { g_caller_reporting.store(on); }
bool CallerReporting() { return g_caller_reporting.load(); }

go::Context WithContext(const go::Context& ctx) {
  if (zrpc::log::CallEntryOf(ctx)) return ctx;
  return go::WithValue(ctx, zrpc::log::CallEntryKey(), std::make_shared<zrpc::log::CallEntry>(&Engine()));
}

void AddHead(const go::Context& ctx, zrpc::common::RequestHead* head) {
  if (!head) return;
  auto entry = zrpc::log::CallEntryOf(ctx);
  if (!entry) return;
  auto fields = std::make_shared<zrpc::log::Fields>(*entry->fields());
  if (head->has_commhead()) {
    std::string id = head->commhead().requestid();
    if (id.empty()) {
      auto it = fields->find("requestID");
      id = it != fields->end() && !it->second.empty() ? it->second : utils::GetUUID();
      head->mutable_commhead()->set_requestid(id);
    }
    (*fields)["requestID"] = id;
  }
  if (head->has_user() && !head->user().id().empty()) (*fields)["userID"] = head->user().id();
  entry->ReplaceFields(std::move(fields));
}

std::string RequestIDFromContext(const go::Context& ctx) {
  auto entry = zrpc::log::CallEntryOf(ctx);
  if (!entry) return "";
  auto fields = entry->fields();
  auto it = fields->find("requestID");
  return it == fields->end() ? "" : it->second;
}

void Write(const Site& site, Level level, std::string message) {
  if (level == Level::kError) {
    message = zrpc::log::CallStackBlock({"/engine/tools/log/"}) + message;
  }
  zrpc::log::Logger* logger = &Engine();
  zrpc::log::Fields fields;
  if (auto entry = zrpc::log::CallEntryOf(site.ctx)) {
    logger = entry->logger();
    fields = *entry->fields();
  }
  if (g_caller_reporting.load()) {
    if (site.loc.file_name() && *site.loc.file_name()) {
      fields["file"] = std::string(site.loc.file_name()) + ":" + std::to_string(site.loc.line());
    }
    if (site.loc.function_name() && *site.loc.function_name()) fields["func"] = site.loc.function_name();
  }
  logger->Log(level, fields, message);
}

go::Error NewRotatingFileHook(const go::Context& ctx, const std::string& path, Level level, int rotation_count,
                              std::shared_ptr<zrpc::log::Hook>* hook) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0755);
  }
  if (ec) {
    go::Error err = go::New(ec.message());
    ErrorWithContextf(ctx, "create log directory for %s error: %v", path, err);
    return err;
  }
  std::unique_ptr<RotatingFile> file;
  if (go::Error err = RotatingFile::Open(path, std::chrono::hours(24), rotation_count, &file)) {
    ErrorWithContextf(ctx, "config local file system for logger error: %v", err);
    return err;
  }
  *hook = std::make_shared<FileHook>(std::move(file), level);
  return go::Error();
}

}  // namespace engine::log
