#include "mcp_server/backend/runtime.h"

#include <new>

#include "mcp_server/common/error.h"

namespace zelkor::mcp::backend {

Runtime::~Runtime() {
  queue_.Shutdown();
  void* tag;
  bool ok;
  while (queue_.Next(&tag, &ok)) {
  }
}

Runtime& RuntimeSlot::get() {
  if (!runtime_) {
    try {
      runtime_ = std::make_unique<Runtime>();
    } catch (const std::bad_alloc&) {
      throw Error::IoText("cannot build the request runtime");
    }
  }
  return *runtime_;
}

}  // namespace zelkor::mcp::backend
