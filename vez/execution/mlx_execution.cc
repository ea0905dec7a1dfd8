#include "vez/execution/mlx_execution.h"

#include <exception>
#include <stdexcept>

namespace vez::runtime {

namespace mx = mlx::core;

MlxExecutionScope::MlxExecutionScope()
    : task_(CurrentTask()), exceptions_in_flight_(static_cast<int32_t>(std::uncaught_exceptions())) {
  if (mx::is_available(mx::Device(mx::Device::gpu))) streams_.push_back(mx::default_stream(mx::Device(mx::Device::gpu)));
  streams_.push_back(mx::default_stream(mx::Device(mx::Device::cpu)));
}

MlxExecutionScope::~MlxExecutionScope() {
  try {
    if (std::uncaught_exceptions() > exceptions_in_flight_ || task_.IsCancellationRequested()) Drain();
  } catch (...) {
    task_.MarkFault("MLX execution cleanup failed");
  }
}

void MlxExecutionScope::Drain() {
  if (drained_) return;
  std::exception_ptr first;
  for (size_t i = 0; i < streams_.size(); ++i) {
    const mx::Stream& stream = streams_[i];
    bool seen = false;
    for (size_t j = 0; j < i; ++j) {
      seen = seen || (streams_[j].index == stream.index && streams_[j].device == stream.device);
    }
    if (seen) continue;
    try {
      mx::synchronize(stream);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  drained_ = true;
  if (first) {
    try {
      std::rethrow_exception(first);
    } catch (const std::exception& e) {
      task_.MarkFault(e.what());
    } catch (...) {
      task_.MarkFault("MLX stream drain failed");
    }
    std::rethrow_exception(first);
  }
}

std::vector<mx::array> AsyncEvalOnStream(const mx::Stream& stream, std::vector<mx::array> arrays) {
  for (mx::array& a : arrays) a = mx::copy(a, stream);
  mx::async_eval(arrays);
  return arrays;
}

}  // namespace vez::runtime
