// Every accepted moment generation request shape as the one alignment request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>

#include "reranker/moment_generation_task/moment_generation_task.h"

namespace {

using moment_alignment::invalid;
using nlohmann::json;

// The value of the first key present with a non-null value, or nullptr; nullptr too when
// `object` is not an object.
const json* first_field(const json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return nullptr;
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

std::string trim_copy(const std::string& text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

json unwrap_payload(json value, const std::string& label) {
  for (int removed = 0; value.is_object() && value.contains("payload"); ++removed) {
    if (removed == 7) invalid(label + " payload nesting is too deep");
    json inner = std::move(value["payload"]);
    if (inner.is_string()) {
      try {
        inner = json::parse(inner.get<std::string>());
      } catch (const json::parse_error& e) {
        invalid(label + " contains an invalid JSON payload: " + e.what());
      }
    }
    value = std::move(inner);
  }
  return value;
}

// A path is opened once without blocking and checked on the opened descriptor, so a FIFO or a
// device put at the path cannot stall the worker, and a file above `max_bytes` is refused before
// it is read.
json read_json_file(const std::string& path, const std::string& label, uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    invalid(label + " file is not a readable regular file: " + path);
  }
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    invalid(label + " file is too large: " + path);
  }
  std::string text;
  text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      invalid(label + " cannot read input file: " + path);
    }
    if (n == 0) break;  // the file shrank while being read
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    invalid(label + " file contains invalid JSON: " + path + ": " + e.what());
  }
}

json load_json_source(const json& value, const std::string& label, uint64_t max_bytes) {
  if (value.is_string()) return unwrap_payload(read_json_file(value.get<std::string>(), label, max_bytes), label);
  return unwrap_payload(value, label);
}

int64_t milliseconds(const json& value, const std::string& label) {
  if (!value.is_number()) invalid(label + " must be an integer millisecond value");
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) invalid(label + " must be a finite integer millisecond value");
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  const double d = value.get<double>();
  if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    invalid(label + " must be a finite integer millisecond value");
  return static_cast<int64_t>(d);
}

std::string description_text(const json& value, const std::string& label) {
  if (!value.is_string()) invalid(label + " must be a string");
  std::string text = trim_copy(value.get<std::string>());
  if (text.empty()) invalid(label + " must not be empty");
  return text;
}

struct DescriptionEntry {
  int64_t frame_timestamp_ms = 0;
  bool has_frame_timestamp = false;
  std::string description;
};

DescriptionEntry read_description_item(const json& item, size_t i) {
  const std::string label = "vlm descriptions[" + std::to_string(i) + "]";
  DescriptionEntry entry;
  if (item.is_object()) {
    const json* text = first_field(item, {"description", "text", "content", "result"});
    if (text == nullptr) invalid(label + " is missing description/text/content");
    entry.description = description_text(*text, label + ".description");
    if (const json* t = first_field(item, {"frame_timestamp", "timestamp_ms", "frame_ts_ms"})) {
      entry.frame_timestamp_ms = milliseconds(*t, label + ".frame_timestamp");
      entry.has_frame_timestamp = true;
    }
  } else if (item.is_string()) {
    entry.description = description_text(item, label);
  } else {
    invalid(label + " must be a string or object");
  }
  return entry;
}

std::vector<DescriptionEntry> parse_vlm_descriptions(const json& vlm) {
  std::vector<DescriptionEntry> entries;
  if (vlm.is_object()) {
    const json* results = vlm.find("results") != vlm.end() && vlm["results"].is_object() ? &vlm["results"] : nullptr;
    const json& container = results ? *results : vlm;
    const auto search = [&](std::initializer_list<const char*> keys) {
      const json* found = first_field(container, keys);
      if (found == nullptr && &container != &vlm) found = first_field(vlm, keys);
      return found;
    };
    const json* descriptions = search({"descriptions", "description", "results"});
    if (descriptions == nullptr) invalid("vlm must contain descriptions, description, or results");
    const json* times = search({"frame_timestamp", "frame_timestamps", "timestamps"});
    if (times != nullptr && (!times->is_array() || !descriptions->is_array() || times->size() != descriptions->size()))
      invalid("vlm.frame_timestamp and VLM descriptions must be equally sized arrays");
    if (descriptions->is_object() || descriptions->is_string()) {
      entries.push_back(read_description_item(*descriptions, 0));
    } else if (descriptions->is_array()) {
      for (size_t i = 0; i < descriptions->size(); ++i) entries.push_back(read_description_item((*descriptions)[i], i));
    } else {
      invalid("VLM descriptions must be a string or array");
    }
    if (times != nullptr)
      for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].frame_timestamp_ms = milliseconds((*times)[i], "vlm.frame_timestamp[" + std::to_string(i) + "]");
        entries[i].has_frame_timestamp = true;
      }
  } else if (vlm.is_array()) {
    for (size_t i = 0; i < vlm.size(); ++i)
      entries.push_back({0, false, description_text(vlm[i], "vlm[" + std::to_string(i) + "]")});
  } else {
    invalid("vlm must be an object, array, or JSON file path");
  }
  return entries;
}

// One try of stretching the declared duration to the end of the final keyframe's clip.
std::optional<int64_t> try_reconcile(const std::vector<std::array<int64_t, 3>>& events, int64_t d, bool skip_zero_length) {
  const auto zero_length = [](const std::array<int64_t, 3>& e) { return e[1] == e[2]; };
  std::optional<size_t> final_event;
  bool shared = false;
  for (size_t i = 0; i < events.size(); ++i) {
    if (skip_zero_length && zero_length(events[i])) continue;
    if (!final_event || events[i][0] > events[*final_event][0]) {
      final_event = i;
      shared = false;
    } else if (events[i][0] == events[*final_event][0]) {
      shared = true;
    }
  }
  if (!final_event || shared) return std::nullopt;
  const int64_t c = events[*final_event][2];
  if (d >= c) return std::nullopt;
  for (size_t i = 0; i < events.size(); ++i) {
    if (i == *final_event) continue;
    const int64_t limit = skip_zero_length && zero_length(events[i]) ? c : d;
    if (events[i][0] > limit || events[i][1] > limit || events[i][2] > limit) return std::nullopt;
  }
  if (d > 0 || d >= events[*final_event][1]) return c;
  return std::nullopt;
}

void reconcile_asset_duration_with_final_clip_end(json& request) {
  auto asset = request.find("asset");
  auto events = request.find("visual_events");
  if (asset == request.end() || !asset->is_object() || !asset->contains("duration_ms") || events == request.end() ||
      !events->is_array() || events->empty())
    return;
  const int64_t d = milliseconds((*asset)["duration_ms"], "asset.duration_ms");
  std::vector<std::array<int64_t, 3>> intervals;  // timestamp, clip start, clip end
  bool any_zero_length = false;
  for (const json& e : *events) {
    intervals.push_back({milliseconds(e.at("timestamp_ms"), "visual_events[].timestamp_ms"),
                         milliseconds(e.at("clip_start_ms"), "visual_events[].clip_start_ms"),
                         milliseconds(e.at("clip_end_ms"), "visual_events[].clip_end_ms")});
    any_zero_length |= intervals.back()[1] == intervals.back()[2];
  }
  std::optional<int64_t> extended;
  if (any_zero_length) extended = try_reconcile(intervals, d, true);
  if (!extended) extended = try_reconcile(intervals, d, false);
  if (extended) (*asset)["duration_ms"] = *extended;
}

}  // namespace

json normalize_moment_generation_request(const json& payload, uint64_t max_file_bytes) {
  if (!payload.is_object()) invalid("payload must be a JSON object");
  json request = payload;

  const bool has_correct = payload.contains("correct_transcription");
  const json* alternate = first_field(payload, {"ASR_Correction", "asr_correction"});
  if (has_correct && alternate != nullptr) invalid("provide exactly one of correct_transcription or ASR_Correction");
  if (has_correct || alternate != nullptr) {
    const std::string label = has_correct ? "correct_transcription" : "ASR_Correction";
    const json loaded = load_json_source(has_correct ? payload["correct_transcription"] : *alternate, label, max_file_bytes);
    const bool completed = (loaded.is_object() && loaded.contains("items") && loaded["items"].is_array()) ||
                           (loaded.is_array() && loaded.empty());
    if (!completed)
      invalid(label + " must be the completed Correct snapshot containing items[]; do not pass one streaming "
                      "payload.result delta");
    request["correct_transcription"] = loaded;
  }

  const json* keyframes_value = first_field(payload, {"keyframes", "video2clips", "new_clips", "new_clip", "clip"});
  if (payload.contains("visual_events")) {
    const json& events = payload["visual_events"];
    if (!events.is_array()) invalid("visual_events must be an array when it is supplied directly");
    if (!events.empty() && keyframes_value != nullptr)
      invalid("visual_events cannot be combined with keyframes/video2clips; use the new keyframe + VLM input only");
    if (!events.empty() || keyframes_value == nullptr) return request;
  }
  if (keyframes_value == nullptr) invalid("visual_events is required, or provide keyframes from video2clips together with vlm");
  json keyframes = unwrap_payload(*keyframes_value, "keyframes");
  if (!keyframes.is_object()) invalid("keyframes must be a JSON object");
  if (keyframes.contains("result") && keyframes["result"].is_object()) {
    keyframes = json(keyframes["result"]);
  } else if (keyframes.contains("results") && keyframes["results"].is_object()) {
    keyframes = json(keyframes["results"]);
  }
  const json* frame_times = first_field(keyframes, {"frame_timestamp", "frame_timestamps"});
  if (frame_times == nullptr || !frame_times->is_array())
    invalid("keyframes.frame_timestamp must be an array of millisecond timestamps");
  const json* clips = first_field(keyframes, {"clip_timestamp", "clip_timestamps"});
  if (clips == nullptr || !clips->is_array()) invalid("keyframes.clip_timestamp must be an array of [start_ms, end_ms]");
  if (frame_times->size() != clips->size())
    invalid("keyframes.frame_timestamp and keyframes.clip_timestamp must have the same length");
  const json* ids = first_field(keyframes, {"keyframe_ids", "keyframe_id", "frame_ids", "frame_id"});
  if (ids != nullptr && (!ids->is_array() || ids->size() != frame_times->size()))
    invalid("keyframes.keyframe_ids must match keyframes.frame_timestamp in length");

  const json* vlm_value = first_field(payload, {"vlm", "VLM", "vlm_output", "vlm_descriptions"});
  json events = json::array();
  if (vlm_value == nullptr) {
    if (!frame_times->empty()) invalid("vlm is required when using non-empty keyframes input");
  } else {
    const std::vector<DescriptionEntry> entries = parse_vlm_descriptions(load_json_source(*vlm_value, "vlm", max_file_bytes));
    if (entries.size() != frame_times->size()) invalid("VLM description count must equal keyframes.frame_timestamp count");
    size_t timed = 0;
    for (const DescriptionEntry& e : entries) timed += e.has_frame_timestamp;
    if (timed != 0 && timed != entries.size())
      invalid("VLM descriptions must either all include frame_timestamp or all use keyframe order");
    const bool by_time = timed != 0;
    std::map<int64_t, std::string> by_frame;
    if (by_time)
      for (const DescriptionEntry& e : entries)
        if (!by_frame.emplace(e.frame_timestamp_ms, e.description).second) invalid("vlm.frame_timestamp contains duplicates");
    for (size_t i = 0; i < frame_times->size(); ++i) {
      const std::string label = "keyframes[" + std::to_string(i) + "]";
      const int64_t t = milliseconds((*frame_times)[i], label + ".frame_timestamp");
      const json& clip = (*clips)[i];
      if (!clip.is_array() || clip.size() != 2) invalid(label + ".clip_timestamp must be [start_ms, end_ms]");
      const int64_t s = milliseconds(clip[0], label + ".clip_start_ms");
      const int64_t e = milliseconds(clip[1], label + ".clip_end_ms");
      if (!(s <= t && t <= e)) invalid(label + " must satisfy clip_start_ms <= frame_timestamp <= clip_end_ms");
      std::string description;
      if (by_time) {
        auto it = by_frame.find(t);
        if (it == by_frame.end()) invalid(label + ".frame_timestamp has no matching VLM description");
        description = it->second;
      } else {
        description = entries[i].description;
      }
      std::string keyframe_id;
      if (ids != nullptr) {
        const json& id = (*ids)[i];
        if (id.is_number_unsigned()) {
          keyframe_id = std::to_string(id.get<uint64_t>());
        } else if (id.is_number_integer()) {
          keyframe_id = std::to_string(id.get<int64_t>());
        } else if (id.is_string()) {
          keyframe_id = trim_copy(id.get<std::string>());
          if (keyframe_id.empty()) invalid(label + ".keyframe_id must be a non-empty string or integer");
        } else {
          invalid(label + ".keyframe_id must be a non-empty string or integer");
        }
      } else {
        keyframe_id = "keyframe_" + std::to_string(i) + "_" + std::to_string(t);
      }
      events.push_back(
          {{"keyframe_id", keyframe_id}, {"timestamp_ms", t}, {"clip_start_ms", s}, {"clip_end_ms", e}, {"description", description}});
    }
  }
  request["visual_events"] = std::move(events);
  reconcile_asset_duration_with_final_clip_end(request);
  return request;
}
