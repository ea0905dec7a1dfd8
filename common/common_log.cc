#include "common/common_log.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace {

constexpr const char* kLoggerName = "common";
constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %v";

std::once_flag g_fallback_once;
std::atomic<bool> g_initialised{false};

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return spdlog::level::debug;
    case LogLevel::INFO: return spdlog::level::info;
    case LogLevel::WARN: return spdlog::level::warn;
    case LogLevel::ERROR: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Before init, lines go to a console-only logger with the same format at info level.
void ensure_default_logger() {
  std::call_once(g_fallback_once, [] {
    if (g_initialised.load()) return;
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    spdlog::drop(kLoggerName);
    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sink);
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);
    spdlog::set_pattern(kPattern);
    spdlog::flush_on(spdlog::level::info);
  });
}

}  // namespace

void CommonLog::init(const AppConfig& config) {
  spdlog::drop(kLoggerName);
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic));
  std::string file_error;
  if (!config.log_file.empty()) {
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          config.log_file, static_cast<size_t>(config.log_max_size), static_cast<size_t>(config.log_max_files),
          false));
    } catch (const std::exception& e) {
      file_error = e.what();
      if (file_error.empty()) file_error = "unknown error";
    }
  }
  auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
  logger->set_level(to_spdlog(config.log_level));
  logger->set_pattern(kPattern, spdlog::pattern_time_type::local);
  logger->flush_on(config.log_level == LogLevel::DEBUG ? spdlog::level::debug : spdlog::level::info);
  g_initialised.store(true);
  spdlog::set_default_logger(logger);
  if (!file_error.empty()) {
    logger->warn("Failed to open log_file '{}': {}", config.log_file, file_error);
  }
}

void CommonLog::log(LogLevel level, std::string_view message) {
  if (!g_initialised.load()) ensure_default_logger();
  spdlog::default_logger_raw()->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

bool CommonLog::enabled(LogLevel level) {
  if (!g_initialised.load()) ensure_default_logger();
  return spdlog::default_logger_raw()->should_log(to_spdlog(level));
}

void CommonLog::always(std::string_view message) {
  if (!g_initialised.load()) ensure_default_logger();
  auto logger = spdlog::default_logger();
  const spdlog::details::log_msg msg(logger->name(), spdlog::level::info,
                                     spdlog::string_view_t(message.data(), message.size()));
  for (const auto& sink : logger->sinks()) {
    sink->log(msg);
    sink->flush();
  }
}
