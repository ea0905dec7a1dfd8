#include "mcp_server/common/error.h"

#include <cstring>

namespace zelkor::mcp {
namespace {

constexpr const char* kCheckServices = "Check the configured local services and database access, then retry.";
constexpr const char* kNotInLibrary = "Add the requested path or collection to Zelkor first.";

std::string DisplayOf(ErrorKind kind, const std::string& text) {
  switch (kind) {
    case ErrorKind::kPermission: return "permission_denied: " + text;
    case ErrorKind::kUnsupported: return "unsupported_capability: " + text;
    case ErrorKind::kNotInLibrary: return std::string("not_in_library: ") + kNotInLibrary;
    case ErrorKind::kTemporary: return "temporarily_unavailable: " + text;
    case ErrorKind::kInvalidArgument: return "invalid_argument: " + text;
    case ErrorKind::kScopeChanged: return "scope_changed: query is no longer available";
    case ErrorKind::kFreshScopeChanged: return "scope_changed: " + text;
    case ErrorKind::kUnsupportedSchema: return "unsupported_schema: " + text;
    case ErrorKind::kForeignStateDatabase: return "state database does not belong to this application";
    case ErrorKind::kLibraryChanged:
      return "library identity changed; use a new state database or an explicit migration";
    case ErrorKind::kSqlite: return "sqlite error: " + text;
    case ErrorKind::kIo: return "io error: " + text;
    case ErrorKind::kJson: return "json error: " + text;
  }
  return text;
}

}  // namespace

Error::Error(ErrorKind kind, std::string text)
    : kind_(kind), text_(std::move(text)), display_(DisplayOf(kind_, text_)) {}

Error Error::Io(int errno_value) { return Error(ErrorKind::kIo, std::strerror(errno_value)); }

std::string Error::display() const { return display_; }

std::optional<std::string> Error::source() const {
  if (kind_ == ErrorKind::kSqlite || kind_ == ErrorKind::kIo || kind_ == ErrorKind::kJson) return text_;
  return std::nullopt;
}

std::string Error::code() const {
  switch (kind_) {
    case ErrorKind::kPermission: return "permission_denied";
    case ErrorKind::kUnsupported:
    case ErrorKind::kUnsupportedSchema: return "unsupported_capability";
    case ErrorKind::kNotInLibrary: return "not_in_library";
    case ErrorKind::kInvalidArgument:
    case ErrorKind::kJson: return "invalid_argument";
    case ErrorKind::kScopeChanged:
    case ErrorKind::kFreshScopeChanged:
    case ErrorKind::kLibraryChanged: return "scope_changed";
    default: return "temporarily_unavailable";
  }
}

nlohmann::json Error::tool_error() const {
  std::string detail;
  bool retryable = false;
  switch (kind_) {
    case ErrorKind::kPermission:
    case ErrorKind::kUnsupported:
    case ErrorKind::kUnsupportedSchema:
    case ErrorKind::kInvalidArgument: detail = text_; break;
    case ErrorKind::kNotInLibrary: detail = kNotInLibrary; break;
    case ErrorKind::kTemporary:
    case ErrorKind::kFreshScopeChanged: detail = text_; retryable = true; break;
    case ErrorKind::kScopeChanged:
      detail = "Start the query again; its scope or source has changed.";
      retryable = true;
      break;
    case ErrorKind::kLibraryChanged:
      detail = "The MCP state is bound to a different Zelkor library. Retrying this query cannot rebind the state.";
      break;
    case ErrorKind::kJson: detail = "Use the documented parameter types and fields."; break;
    case ErrorKind::kForeignStateDatabase:
    case ErrorKind::kSqlite:
    case ErrorKind::kIo: detail = kCheckServices; retryable = true; break;
  }
  return nlohmann::json{{"code", code()}, {"detail", detail}, {"retryable", retryable}};
}

}  // namespace zelkor::mcp
