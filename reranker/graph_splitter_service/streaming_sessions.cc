// Streaming sessions of the graph splitter: text arrives in deltas under a session id; complete
// sentences are accepted, the whole-text splitter runs once enough stable text has gathered,
// and all chunks but a mutable tail are frozen. One acknowledgement answers every request.
#include <algorithm>

#include "common/common_log.h"
#include "common/json_text.h"
#include "reranker/graph_splitter_service/graph_split.h"
#include "reranker/graph_splitter_service/graph_splitter_service.h"

using nlohmann::json;
using Session = GraphSplitterState::StreamingSession;
using StreamChunk = GraphSplitterState::StreamChunk;

namespace {

json stream_chunk_to_json(const StreamChunk& c, size_t index) {
  return {{"index", index}, {"text", c.text}, {"start", c.start}, {"end", c.end}};
}

json build_stream_ack_payload(const Session& s, const std::string& session_id, int revision, const std::string& stage,
                              const std::string& message) {
  const int active = utf8_char_count(s.active_text), pending = utf8_char_count(s.pending_text);
  return {{"session_id", session_id},
          {"revision", revision},
          {"stage", stage},
          {"message", message},
          {"frozen_appended", json::array()},
          {"active_preview", s.active_text + s.pending_text},
          {"active_start", s.active_start},
          {"active_chars", active},
          {"pending_chars", pending},
          {"buffered_chars", active + pending},
          {"is_final", false},
          {"inputToken", 0},
          {"outputToken", 0}};
}

CommonResult complete_stream_request(const ParsedRequest& request, const std::string& session_id, const json& ack) {
  const size_t appended = ack.contains("frozen_appended") && ack["frozen_appended"].is_array() ? ack["frozen_appended"].size() : 0;
  CommonLog::info("[GraphSplit][Stream] txid=" + request.transaction_id + " session=" + session_id +
                  " response_status=2 stage=" + ack.value("stage", std::string("unknown")) + " frozen_appended=" +
                  std::to_string(appended) + " session_final=" + (ack.value("is_final", false) ? "true" : "false"));
  // Written strictly: text that is not UTF-8 ends the request as an internal error.
  return CommonResult::ok(ack.dump());
}

bool has_visible_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r'; });
}

void drop(GraphSplitterState& state, const std::string& id) {
  std::lock_guard<std::mutex> lock(state.streaming_mutex);
  state.streaming_sessions.erase(id);
}

}  // namespace

CommonResult streaming_splitter_worker(const ParsedRequest& request, GraphSplitterState& state, const json& payload,
                                       const GraphProgress& progress) {
  if (!payload.is_object() || !payload.contains("session_id") || !payload["session_id"].is_string() ||
      payload["session_id"].get<std::string>().empty()) {
    CommonLog::warn("[GraphSplit][Stream] txid=" + request.transaction_id + " response_status=3 rejected: missing non-empty session_id");
    const std::string message = "streaming graph splitter requires a non-empty session_id";
    CommonResult r;
    r.status = 3;
    r.error = message;
    r.payload = to_json_text(make_error_payload(message, -1, "stream_invalid_request"));
    return r;
  }
  const std::string id = payload["session_id"].get<std::string>();
  const std::string input = payload.value("input", std::string());
  const std::string delta = payload.contains("delta") ? payload["delta"].get<std::string>() : input;
  const bool is_final = payload.value("is_final", false);
  const int raw_trigger = payload.value("trigger_chars", state.streaming_trigger_chars);
  const int keep_tail = std::max(1, payload.value("keep_tail_segments", state.streaming_keep_tail_segments));
  const int max_iterations = std::max(1, payload.value("stream_max_iterations", state.streaming_max_iterations));
  const int trigger = raw_trigger >= 1 ? raw_trigger : state.streaming_trigger_chars;

  const auto now = std::chrono::steady_clock::now();
  if (state.streaming_session_ttl_seconds >= 1) {
    const auto ttl = std::chrono::seconds(state.streaming_session_ttl_seconds);
    std::lock_guard<std::mutex> map_lock(state.streaming_mutex);
    for (auto it = state.streaming_sessions.begin(); it != state.streaming_sessions.end();) {
      std::chrono::steady_clock::time_point last;
      {
        std::lock_guard<std::mutex> session_lock(it->second->mutex);
        last = it->second->last_active;
      }
      it = now - last > ttl ? state.streaming_sessions.erase(it) : std::next(it);
    }
  }
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> map_lock(state.streaming_mutex);
    auto& slot = state.streaming_sessions[id];
    if (!slot) {
      slot = std::make_shared<Session>();
      slot->session_id = id;
    }
    session = slot;
  }
  std::unique_lock<std::mutex> lock(session->mutex);
  Session& s = *session;
  s.last_active = std::chrono::steady_clock::now();
  s.pending_text += delta;

  // Complete sentences move from the pending text to the accepted text; blank ones are dropped.
  std::vector<std::string> stable;
  size_t cut = 0;
  for (size_t p = 0; p < s.pending_text.size();) {
    const size_t marker = sentence_end_len_at(s.pending_text, p);
    if (marker == 0) {
      p += utf8_char_len(static_cast<unsigned char>(s.pending_text[p]));
      continue;
    }
    const std::string_view sentence = std::string_view(s.pending_text).substr(cut, p + marker - cut);
    if (has_visible_byte(sentence)) stable.emplace_back(sentence);
    p += marker;
    cut = p;
  }
  s.pending_text.erase(0, std::min(cut, s.pending_text.size()));
  for (const std::string& sentence : stable) s.active_text += sentence;
  bool flushed_pending = false;
  if (is_final) {
    s.active_text += s.pending_text;
    s.pending_text.clear();
  } else if (utf8_char_count(s.pending_text) >= trigger) {
    s.active_text += s.pending_text;
    s.pending_text.clear();
    flushed_pending = true;
  }
  const bool has_stable_boundary = !stable.empty();
  const bool should_segment =
      (is_final && !s.active_text.empty()) ||
      (raw_trigger >= 1 && utf8_char_count(s.active_text) >= raw_trigger && (flushed_pending || has_stable_boundary));
  const auto b = [](bool v) { return v ? "true" : "false"; };
  CommonLog::info("[GraphSplit][Stream] session=" + id + " delta_chars=" + std::to_string(utf8_char_count(delta)) +
                  " active_chars=" + std::to_string(utf8_char_count(s.active_text)) + " pending_chars=" +
                  std::to_string(utf8_char_count(s.pending_text)) + " trigger_chars=" + std::to_string(raw_trigger) +
                  " stable_sentences=" + std::to_string(stable.size()) + " flushed_pending=" + b(flushed_pending) +
                  " final=" + b(is_final) + " should_segment=" + b(should_segment) + " frozen_count=" +
                  std::to_string(s.frozen_chunks.size()));
  const int frozen = static_cast<int>(s.frozen_chunks.size());

  if (is_final && s.active_text.empty() && s.pending_text.empty()) {
    json ack = {{"session_id", id},      {"revision", frozen},     {"chunk_count", frozen},    {"frozen_appended", json::array()},
                {"active_preview", ""},  {"active_start", s.active_start}, {"active_chars", 0},  {"pending_chars", 0},
                {"buffered_chars", 0},   {"trigger_chars", raw_trigger},   {"is_final", true},  {"stage", "completed"},
                {"inputToken", 0},       {"outputToken", 0}};
    lock.unlock();
    drop(state, id);
    return complete_stream_request(request, id, ack);
  }
  if (!should_segment) {
    CommonLog::info("[GraphSplit][Stream] session=" + id + " decision=waiting reason=trigger_or_stable_boundary_not_reached");
    json ack = build_stream_ack_payload(s, id, frozen, "stream_waiting", "stream buffer has not reached a stable segmentation point");
    ack["trigger_chars"] = raw_trigger;
    ack["has_stable_boundary"] = has_stable_boundary;
    return complete_stream_request(request, id, ack);
  }

  const std::string text = s.active_text;
  const int base = s.active_start;
  SplitParams params = build_split_params(state, payload);
  if (!is_final) params.max_iterations = max_iterations;
  if (!payload.contains("min_process_chars") && raw_trigger >= 1) params.min_process_chars = raw_trigger;
  params.allow_char_chunk_fallback = true;
  GraphTokenUsage usage;
  SplitDiagnostics diagnostics;
  const std::vector<ChunkResult> chunks = process(state, params, text, progress, &usage, &diagnostics);
  const int n = static_cast<int>(chunks.size());
  const int freeze = n == 0 ? 0 : is_final ? n : std::max(0, n - keep_tail);
  CommonLog::info("[GraphSplit][Stream] session=" + id + " process_chunks=" + std::to_string(n) + " keep_tail_segments=" +
                  std::to_string(keep_tail) + " planned_freeze_count=" + std::to_string(freeze));
  const auto shifted = [&](const ChunkResult& c) { return StreamChunk{c.text, c.raw_start_char + base, c.raw_end_char + base}; };

  if (!is_final && freeze == 0) {
    CommonLog::info("[GraphSplit][Stream] session=" + id + " decision=preview reason=all_chunks_are_mutable_tail");
    s.active_segments.clear();
    for (const ChunkResult& c : chunks) s.active_segments.push_back(shifted(c));
    json ack = build_stream_ack_payload(s, id, frozen, "stream_preview", "stream segmentation produced only mutable tail");
    ack["trigger_chars"] = raw_trigger;
    ack["has_stable_boundary"] = has_stable_boundary;
    attach_split_diagnostics(ack, diagnostics);
    if (diagnostics.embedding_failed) ack["message"] = "stream segmentation kept unsplit because embedding failed";
    json segments = json::array();
    for (size_t i = 0; i < s.active_segments.size(); ++i) segments.push_back(stream_chunk_to_json(s.active_segments[i], i));
    ack["active_segments"] = std::move(segments);
    attach_token_usage(ack, usage);
    return complete_stream_request(request, id, ack);
  }

  json appended = json::array();
  for (int i = 0; i < freeze; ++i) {
    s.frozen_chunks.push_back(shifted(chunks[i]));
    appended.push_back(stream_chunk_to_json(s.frozen_chunks.back(), s.frozen_chunks.size() - 1));
  }
  int cut_char;
  std::string next_active;
  if (is_final) {
    cut_char = utf8_char_count(text);
  } else {
    cut_char = chunks[freeze].raw_start_char;
    next_active = text.substr(char_to_byte(text, cut_char));
  }
  s.active_text = std::move(next_active);
  s.active_start = base + cut_char;
  s.active_segments.clear();
  CommonLog::info("[GraphSplit][Stream] session=" + id + " decision=" + (is_final ? "completed" : "segmented") +
                  " appended=" + std::to_string(freeze) + " total_frozen=" + std::to_string(s.frozen_chunks.size()) +
                  " next_active_chars=" + std::to_string(utf8_char_count(s.active_text)) +
                  " next_active_start=" + std::to_string(s.active_start));
  const int active = utf8_char_count(s.active_text), pending = utf8_char_count(s.pending_text);
  json ack = {{"session_id", id},
              {"revision", s.frozen_chunks.size()},
              {"chunk_count", s.frozen_chunks.size()},
              {"frozen_appended", std::move(appended)},
              {"active_preview", is_final ? std::string() : s.active_text + s.pending_text},
              {"active_start", s.active_start},
              {"active_chars", active},
              {"pending_chars", pending},
              {"buffered_chars", active + pending},
              {"trigger_chars", raw_trigger},
              {"is_final", is_final},
              {"stage", is_final ? "completed" : "stream_segmented"}};
  attach_split_diagnostics(ack, diagnostics);
  attach_token_usage(ack, usage);
  lock.unlock();
  if (is_final) drop(state, id);
  return complete_stream_request(request, id, ack);
}
