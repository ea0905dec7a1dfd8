// Prompts through the language service's task adapters ("LoRA" ids) and the entity service's
// "ner" id: a single prompt, several prompts in one request, a streamed prompt, a concurrent
// batch of streamed prompts with per-item results, and the streamed translation of a list.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/functions/zudivi/stream.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

// The LoRA request: "prompts" the caller's "input" text alone (single and streamed forms), or
// all prompts with "inputs" one {"input"} object per prompt (multi form).
json LoraRequest(const std::string& lora_id, const json& request);
// The service of a streamed LoRA id: "ner" is the entity service, every other id the language
// service.
uint32_t LoraService(const std::string& lora_id);

struct LoraSimpleResult {
  std::string Value;
  int64_t InputToken = 0;
  int64_t OutputToken = 0;
};

// An empty result list is no failure: an empty value and a "no results" warning.
go::Error SendLoraWithUsage(const go::Context& ctx, const std::string& lora_id, const json& request,
                            LoraSimpleResult* out);
go::Error SendLoraMultiWithUsage(const go::Context& ctx, const std::string& lora_id,
                                 const std::vector<std::string>& prompts, std::vector<std::string>* results,
                                 int64_t* input_tokens, int64_t* output_tokens);

template <typename T>
go::Error SendLoraStream(const go::Context& ctx, const std::string& lora_id, const json& request,
                         StreamCallback<T> callback) {
  return SyncSendStream<T>(ctx, LoraService(lora_id), LoraRequest(lora_id, request), std::move(callback));
}

// One item of a batch.
template <typename T>
struct LoraResult {
  int Index = 0;
  double Delta = 0;  // share of overall progress this chunk adds
  T Value{};
  go::Error Err;
  bool IsFinal = false;
  int64_t InputToken = 0;
  int64_t OutputToken = 0;
};

// A closable queue of batch results, read until closed.
template <typename T>
class LoraResults : public std::enable_shared_from_this<LoraResults<T>> {
 public:
  explicit LoraResults(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}
  // Blocks while full; false when ctx ended first.
  bool Put(const go::Context& ctx, LoraResult<T> item) {
    auto stop = ctx.AfterFunc([self = this->shared_from_this()] {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return items_.size() < capacity_ || ctx.IsDone(); });
    const bool ok = items_.size() < capacity_;
    if (ok) items_.push_back(std::move(item));
    cv_.notify_all();
    lock.unlock();
    stop();
    return ok;
  }
  // The next item, or nullopt once closed and drained.
  std::optional<LoraResult<T>> Next() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    LoraResult<T> item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LoraResult<T>> items_;
  bool closed_ = false;
};

// Streams every request with at most `concurrency` (at least 1) at a time and returns at once;
// the caller reads items until the queue closes, and must end ctx if it stops reading. A worker
// whose stream fails puts one item with Err and stops.
template <typename T>
std::shared_ptr<LoraResults<T>> SendLoraBatch(const go::Context& ctx, const std::string& lora_id,
                                              const std::vector<json>& requests, int concurrency) {
  const size_t n = requests.size();
  const size_t workers = std::min(n, static_cast<size_t>(std::max(concurrency, 1)));
  auto results = std::make_shared<LoraResults<T>>(workers);
  struct Shared {
    std::mutex mu;
    std::deque<std::pair<int, json>> tasks;
    bool fed = false;
    std::condition_variable cv;
    size_t running = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->running = workers;
  if (workers == 0) {
    results->Close();
    return results;
  }
  auto take = [shared]() -> std::optional<std::pair<int, json>> {
    std::unique_lock<std::mutex> lock(shared->mu);
    shared->cv.wait(lock, [&] { return !shared->tasks.empty() || shared->fed; });
    if (shared->tasks.empty()) return std::nullopt;
    auto t = std::move(shared->tasks.front());
    shared->tasks.pop_front();
    return t;
  };
  for (size_t w = 0; w < workers; ++w) {
    std::thread([ctx, lora_id, n, results, shared, take] {
      while (auto task = take()) {
        int64_t last = 0;
        const int index = task->first;
        go::Error err = SendLoraStream<T>(ctx, lora_id, task->second, [&](const StreamData<T>& chunk) -> go::Error {
          double delta = 0;
          if (chunk.Progress > last) {
            delta = static_cast<double>(chunk.Progress - last) / static_cast<double>(n);
            last = chunk.Progress;
          }
          LoraResult<T> item;
          item.Index = index;
          item.Delta = delta;
          item.Value = chunk.Result;
          item.IsFinal = chunk.IsFinal;
          item.InputToken = chunk.InputToken;
          item.OutputToken = chunk.OutputToken;
          if (!results->Put(ctx, std::move(item))) return ctx.Err();
          return nullptr;
        });
        if (err) {
          LoraResult<T> item;
          item.Index = index;
          item.Err = err;
          results->Put(ctx, std::move(item));
          break;
        }
      }
      std::lock_guard<std::mutex> lock(shared->mu);
      if (--shared->running == 0) results->Close();
    }).detach();
  }
  std::thread([ctx, requests, shared] {
    for (size_t i = 0; i < requests.size() && !ctx.IsDone(); ++i) {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->tasks.emplace_back(static_cast<int>(i), requests[i]);
      shared->cv.notify_one();
    }
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->fed = true;
    shared->cv.notify_all();
  }).detach();
  return results;
}

using TranslationList = std::optional<std::vector<std::string>>;
// Streams the translation of `content` into `language`; each chunk carries finished
// translations and, in "indices", their positions in `content`.
go::Error StreamTranslation(const go::Context& ctx, const std::vector<std::string>& content, const std::string& language,
                            StreamCallback<TranslationList> callback);

}  // namespace engine::zudivi
