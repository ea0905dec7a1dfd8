// How failed model-service replies and transport failures are classified: a task error (this
// request failed; maybe retried; callers see 1200), a runtime reset (12001 fatal or 12002 restart
// required: recorded once process-wide through runtime_reset.h and handed to the engine's reset
// handler, which stops the engine), or a pass-through (cancellation, deadline, router hand-off time-out).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/functions/zudivi/runtime_reset.h"
#include "engine/functions/zudivi/wire.h"
#include "go/error.h"

namespace engine::zudivi {

// One failed task as the service reported it. Its text is its message.
class VornTaskError : public go::ErrorValue {
 public:
  std::string Text() const override { return message; }

  std::string message;
  std::string error_code;
  std::optional<bool> retryable;
  std::optional<bool> restart_scheduled;
  uint64_t worker_generation = 0;
  std::chrono::milliseconds retry_after{0};
};

go::Error NewVornTaskError(const Response& reply);
// The error code word of a reply: the trimmed code, else a known word opening the text.
std::string NormalizedVornCode(std::string_view code, std::string_view text);
// A runtime reset error for a fatal or restart-required reply, else nil.
go::Error ClassifyVornReset(uint32_t service_id, const Response& reply);

// The text the retry and router tests read: an engine error value's message, a task error's
// message, any other error's full text.
std::string ErrorText(const go::Error& err);

bool IsBackendHandoffTimeout(std::string_view text);
bool IsCreditBackpressureError(const go::Error& err);
// Runtime resets stay; task errors become 1200 with their text; others stay.
go::Error PublicVornRequestError(const go::Error& err);
// A failure to hand a request to the router: hand-off time-outs, cancellations and deadlines
// stay; anything else is a restart-required reset.
go::Error ReportRouterFailure(uint32_t service_id, const go::Error& err);
// The end of a reply stream without a final reply.
go::Error ReportResponseRuntimeFailure(uint32_t service_id, const go::Error& err);
// "error_code=.. retryable=.. restart_scheduled=.. worker_generation=.. retry_after=.." for a
// task error; empty for any other.
std::string FormatVornMetadata(const go::Error& err);

// Whether err is (or wraps) a cancellation or a deadline.
bool IsContextError(const go::Error& err);

}  // namespace engine::zudivi
