// The engine's logger: one text line per entry with time, level, the call's user and request
// ids and, in debug mode, the caller's source position and function. Every gRPC call carries a
// per-call entry in its context (WithContext, filled by AddHead from the request head), so each
// line logged for the call names it, and the transport takes the request id from it.
//
//   log::InfoWithContextf(ctx, "loaded %d packages", n);
//   log::ErrorWithContextf(ctx, "failed to open %s: %+v", path, err);   // with a "calltacks:" block
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "go/context.h"
#include "go/format.h"
#include "zrpc/common/common.pb.h"
#include "zrpc/log/logger.h"

namespace engine::log {

using zrpc::log::Level;

// The process-wide engine logger: standard output, level warning until start-up sets it.
zrpc::log::Logger& Engine();

// Turns the `file` and `func` fields on or off for every entry (start-up: the `debug` flag).
void SetCallerReporting(bool on);
bool CallerReporting();

// Returns ctx unchanged when it carries a per-call entry, else a child carrying a new one.
go::Context WithContext(const go::Context& ctx);

// Takes the request id and user id of `head` into ctx's per-call entry. A head whose commHead
// has an empty requestId gets the entry's existing id, or a new UUID, written back into it.
// Does nothing when head is null or ctx has no entry.
void AddHead(const go::Context& ctx, zrpc::common::RequestHead* head);

// The per-call entry's requestID, or empty.
std::string RequestIDFromContext(const go::Context& ctx);

// The caller's context plus where the logging call was written: the call site is captured by
// the implicit conversion, so callers simply pass their context.
struct Site {
  Site(const go::Context& c, std::source_location l = std::source_location::current()) : ctx(c), loc(l) {}
  const go::Context& ctx;
  std::source_location loc;
};

// Writes one entry for a call site (used by the templates below).
void Write(const Site& site, Level level, std::string message);

// Installs the daily-rotated file output (see rotating_file.h) on the engine logger.
go::Error NewRotatingFileHook(const go::Context& ctx, const std::string& path, Level level, int rotation_count,
                              std::shared_ptr<zrpc::log::Hook>* hook);

template <typename... A>
void DebugWithContextf(Site site, std::string_view format, const A&... args) {
  if (Engine().Enabled(Level::kDebug)) Write(site, Level::kDebug, go::Sprintf(format, args...));
}
template <typename... A>
void InfoWithContextf(Site site, std::string_view format, const A&... args) {
  if (Engine().Enabled(Level::kInfo)) Write(site, Level::kInfo, go::Sprintf(format, args...));
}
template <typename... A>
void WarnWithContextf(Site site, std::string_view format, const A&... args) {
  if (Engine().Enabled(Level::kWarning)) Write(site, Level::kWarning, go::Sprintf(format, args...));
}
// Error entries carry the "calltacks:" block, taken even when the level is not written.
template <typename... A>
void ErrorWithContextf(Site site, std::string_view format, const A&... args) {
  Write(site, Level::kError, go::Sprintf(format, args...));
}

// The same with the values printed one after another (Go's Sprint).
template <typename... A>
void DebugWithContext(Site site, const A&... args) {
  if (Engine().Enabled(Level::kDebug)) Write(site, Level::kDebug, go::Sprint(args...));
}
template <typename... A>
void InfoWithContext(Site site, const A&... args) {
  if (Engine().Enabled(Level::kInfo)) Write(site, Level::kInfo, go::Sprint(args...));
}
template <typename... A>
void WarnWithContext(Site site, const A&... args) {
  if (Engine().Enabled(Level::kWarning)) Write(site, Level::kWarning, go::Sprint(args...));
}
template <typename... A>
void ErrorWithContext(Site site, const A&... args) {
  Write(site, Level::kError, go::Sprint(args...));
}

}  // namespace engine::log
