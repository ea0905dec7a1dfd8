#include "zrpc/log/logger.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "go/format.h"

namespace zrpc::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

go::Error ParseLevel(std::string_view text, Level* out) {
  static const std::pair<std::string_view, Level> kNames[] = {
      {"panic", Level::kPanic}, {"fatal", Level::kFatal},     {"error", Level::kError}, {"warn", Level::kWarning},
      {"warning", Level::kWarning}, {"info", Level::kInfo}, {"debug", Level::kDebug}, {"trace", Level::kTrace},
  };
  for (const auto& [name, level] : kNames) {
    if (text == name) {
      *out = level;
      return go::Error();
    }
  }
  return go::Errorf("not a valid log level: %q", text);
}

namespace {

// What a JSON round trip makes of a text: every byte that does not start a valid UTF-8
// sequence becomes U+FFFD.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t r = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      r = (r << 6) | (cc & 0x3F);
    }
    if (ok && len > 1) {
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = r >= kMin[len] && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

std::string FormatTime(const Format& format, std::chrono::system_clock::time_point time) {
  auto secs = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  if (format.millisecond_time) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
  }
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[16];
  std::snprintf(zone, sizeof(zone), "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

}  // namespace

std::string RenderLine(const Format& format, std::chrono::system_clock::time_point time, Level level,
                       const Fields& fields, std::string_view message) {
  std::string values;
  bool first = true;
  for (const std::string& name : format.field_order) {
    std::string value;
    if (name == "time") {
      value = FormatTime(format, time);
    } else if (name == "level") {
      value = std::string(LevelName(level));
    } else {
      auto it = fields.find(name);
      if (it == fields.end()) continue;
      value = ValidUTF8(it->second);
    }
    if (!first) values += ' ';
    values += value;
    first = false;
  }
  std::string msg = ValidUTF8(message);
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = msg.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(std::string_view(msg).substr(start));
      break;
    }
    lines.push_back(std::string_view(msg).substr(start, nl - start));
    start = nl + 1;
  }
  std::vector<std::string> elements;
  elements.push_back(values + " " + std::string(lines[0]));
  for (size_t i = 1; i < lines.size(); ++i) elements.push_back("  " + std::string(lines[i]));
  std::string out;
  const char* sep = elements.size() > 2 ? "\n" : " ";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) out += sep;
    out += elements[i];
  }
  out += '\n';
  return out;
}

Logger::Logger(Format format, Level level) : format_(std::move(format)), level_(level) {}

void Logger::SetOutput(std::function<void(std::string_view)> output) {
  std::lock_guard<std::mutex> lock(mu_);
  output_ = std::move(output);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::ClearHooks() {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_.clear();
}

void Logger::Log(Level level, const Fields& fields, std::string_view message) {
  if (!Enabled(level)) return;
  auto now = std::chrono::system_clock::now();
  std::string line = RenderLine(format_, now, level, fields, message);
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& hook : hooks_) {
    if (hook->Accepts(level)) hook->Write(now, level, fields, message);
  }
  if (output_) {
    output_(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

const go::ContextKey<std::shared_ptr<CallEntry>>& CallEntryKey() {
  static const go::ContextKey<std::shared_ptr<CallEntry>> key;
  return key;
}

std::shared_ptr<CallEntry> CallEntryOf(const go::Context& ctx) {
  const std::shared_ptr<CallEntry>* entry = ctx.Value(CallEntryKey());
  return entry ? *entry : nullptr;
}

namespace {

backtrace_state* BacktraceState() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return state;
}

struct Frame {
  std::string file;
  int line;
  std::string function;
};

}  // namespace

std::string CallStackBlock(const std::vector<std::string_view>& skip_dirs) {
  std::vector<Frame> frames;
  backtrace_full(
      BacktraceState(), 0,
      [](void* data, uintptr_t, const char* file, int line, const char* function) -> int {
        auto* out = static_cast<std::vector<Frame>*>(data);
        std::string name;
        if (function) {
          int status = 0;
          char* demangled = abi::__cxa_demangle(function, nullptr, nullptr, &status);
          name = demangled ? demangled : function;
          std::free(demangled);
        }
        out->push_back(Frame{file ? file : "", line, name});
        return out->size() >= 25 ? 1 : 0;
      },
      [](void*, const char*, int) {}, &frames);
  // This function and the logging modules are not what the reader wants to see.
  auto in_logging = [&](const Frame& f) {
    if (f.file.find("/zrpc/log/") != std::string::npos) return true;
    for (std::string_view dir : skip_dirs) {
      if (f.file.find(dir) != std::string::npos) return true;
    }
    return false;
  };
  if (!frames.empty()) frames.pop_back();  // the outermost captured frame
  std::string block = "calltacks:\n";
  for (const Frame& f : frames) {
    if (in_logging(f) || f.file.empty()) continue;
    block += f.file + ":" + std::to_string(f.line) + " " + f.function + "\n";
  }
  return block;
}

Logger& RpcLogger() {
  static Logger* logger = new Logger(Format{{"time", "level", "requestID", "file", "func"}, false}, Level::kWarning);
  return *logger;
}

namespace {

void LogThroughContext(const go::Context& ctx, Level level, std::string message) {
  if (auto entry = CallEntryOf(ctx)) {
    entry->logger()->Log(level, *entry->fields(), message);
    return;
  }
  RpcLogger().Log(level, Fields{}, message);
}

}  // namespace

void WarnWithContextf(const go::Context& ctx, std::string message) {
  LogThroughContext(ctx, Level::kWarning, std::move(message));
}

void ErrorWithContextf(const go::Context& ctx, std::string message) {
  LogThroughContext(ctx, Level::kError, CallStackBlock({}) + message);
}

}  // namespace zrpc::log
