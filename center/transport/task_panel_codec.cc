#include "center/transport/task_panel_codec.h"

#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include <grpcpp/support/slice.h>
#include <nlohmann/json.hpp>

#include "center/service.pb.h"

namespace norvik::transport {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr int64_t kSlowEncodingMs = 100;
constexpr int64_t kSampleWindowMs = 30000;

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Go's log prefix, local time "2006/01/02 15:04:05 ", which the center's log filter and
// de-duplication recognise.
void WriteToStderr(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = prefix;
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Strict UTF-8 as the peers' decoders accept it: no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool IsPanelResponse(const Message& message, std::string* snapshot_id, int64_t* sampled_at_ms) {
  if (const auto* snapshot = dynamic_cast<const center::GetTaskPanelSnapshotResponse*>(&message)) {
    *snapshot_id = snapshot->snapshot_id();
    *sampled_at_ms = snapshot->sampled_at_ms();
    return true;
  }
  if (const auto* page = dynamic_cast<const center::SyncTaskPanelProjectionResponse*>(&message)) {
    *snapshot_id = page->epoch() + ":" + std::to_string(page->revision());
    *sampled_at_ms = page->sampled_at_ms();
    return true;
  }
  return false;
}

// Go's JSON encoder escapes these three for safe embedding in HTML; the log line keeps that
// form so that readers of both see the same text.
std::string HtmlEscapeJson(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

grpc::Status InvalidUtf8(const std::string& field) {
  return grpc::Status(grpc::StatusCode::INTERNAL, "proto: field " + field + " contains invalid UTF-8");
}

}  // namespace

std::string FindInvalidUtf8Field(const Message& message) {
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        const int count = reflection->FieldSize(message, field);
        for (int i = 0; i < count; ++i) {
          std::string scratch;
          if (!IsValidUtf8(reflection->GetRepeatedStringReference(message, field, i, &scratch))) {
            return field->full_name();
          }
        }
      } else {
        std::string scratch;
        if (!IsValidUtf8(reflection->GetStringReference(message, field, &scratch))) return field->full_name();
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        const int count = reflection->FieldSize(message, field);
        for (int i = 0; i < count; ++i) {
          std::string bad = FindInvalidUtf8Field(reflection->GetRepeatedMessage(message, field, i));
          if (!bad.empty()) return bad;
        }
      } else {
        std::string bad = FindInvalidUtf8Field(reflection->GetMessage(message, field));
        if (!bad.empty()) return bad;
      }
    }
  }
  return "";
}

TaskPanelCodec::TaskPanelCodec()
    : TaskPanelCodec([] { return std::chrono::system_clock::now(); }, WriteToStderr) {}

TaskPanelCodec::TaskPanelCodec(Clock clock, LogSink sink) : clock_(std::move(clock)), sink_(std::move(sink)) {}

TaskPanelCodec& TaskPanelCodec::Shared() {
  static auto* codec = new TaskPanelCodec();
  return *codec;
}

grpc::Status TaskPanelCodec::Marshal(const Message& message, std::string* out) {
  out->clear();
  std::string snapshot_id;
  int64_t sampled_at_ms = 0;
  const bool measured = IsPanelResponse(message, &snapshot_id, &sampled_at_ms);
  const auto start = measured ? clock_() : std::chrono::system_clock::time_point{};

  grpc::Status status;
  const std::string bad_field = FindInvalidUtf8Field(message);
  if (!bad_field.empty()) {
    status = InvalidUtf8(bad_field);
  } else if (!message.SerializeToString(out)) {
    out->clear();
    status = grpc::Status(grpc::StatusCode::INTERNAL, "proto: cannot encode " + message.GetTypeName());
  }
  if (measured) Log(snapshot_id, sampled_at_ms, start, out->size(), !status.ok());
  return status;
}

grpc::Status TaskPanelCodec::CheckEncodable(const Message& message) {
  std::string snapshot_id;
  int64_t sampled_at_ms = 0;
  const bool measured = IsPanelResponse(message, &snapshot_id, &sampled_at_ms);
  const auto start = measured ? clock_() : std::chrono::system_clock::time_point{};
  const std::string bad_field = FindInvalidUtf8Field(message);
  if (bad_field.empty()) return grpc::Status::OK;
  if (measured) Log(snapshot_id, sampled_at_ms, start, 0, true);
  return InvalidUtf8(bad_field);
}

grpc::Status TaskPanelCodec::Unmarshal(std::string_view data, Message* message) {
  message->Clear();
  if (!message->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "proto: cannot parse invalid wire-format data");
  }
  return grpc::Status::OK;
}

grpc::Status TaskPanelCodec::Serialize(const Message& message, grpc::ByteBuffer* buffer, bool* own_buffer) {
  *own_buffer = true;
  std::string bytes;
  grpc::Status status = Marshal(message, &bytes);
  if (!status.ok()) return status;
  grpc::Slice slice(std::move(bytes));
  grpc::ByteBuffer encoded(&slice, 1);
  buffer->Swap(&encoded);
  *own_buffer = true;
  return grpc::Status::OK;
}

void TaskPanelCodec::Log(const std::string& snapshot_id, int64_t sampled_at_ms,
                         std::chrono::system_clock::time_point start, size_t encoded_bytes, bool failed) {
  const auto now_time = clock_();
  const int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_time - start).count();
  const int64_t now = UnixMillis(now_time);
  if (failed || duration_ms >= kSlowEncodingMs) {
    last_log_at_.store(now);
  } else {
    int64_t last = last_log_at_.load();
    if (last != 0 && now - last < kSampleWindowMs) return;
    // Another quick encoding may claim the same window; only the winner writes.
    if (!last_log_at_.compare_exchange_strong(last, now)) return;
  }
  nlohmann::ordered_json line;
  line["encodedAtMs"] = now;
  line["phase"] = "encoded";
  line["snapshot_id"] = snapshot_id;
  line["durationMs"] = duration_ms;
  line["snapshotAgeMs"] = now - sampled_at_ms;
  line["responseBytes"] = failed ? 0 : encoded_bytes;
  line["failed"] = failed;
  const std::string json = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  sink_("[WARN] [TaskPanelWire] " + HtmlEscapeJson(json));
}

}  // namespace norvik::transport
