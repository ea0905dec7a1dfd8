// The one error type of the MCP server. Every operation that can fail throws an `Error`; the
// kind decides the text it displays, and `tool_error` turns it into the small JSON object that
// MCP clients receive (a stable code word, whether a retry can help, and a detail). The errors
// of SQLite, the operating system and the JSON reader are wrapped: their own text is shown on
// the console but never reaches a client.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelkor::mcp {

enum class ErrorKind {
  kPermission,
  kUnsupported,
  kNotInLibrary,
  kTemporary,
  kInvalidArgument,
  kScopeChanged,
  kFreshScopeChanged,
  kUnsupportedSchema,
  kForeignStateDatabase,
  kLibraryChanged,
  kSqlite,
  kIo,
  kJson,
};

class Error : public std::exception {
 public:
  static Error Permission(std::string text) { return Error(ErrorKind::kPermission, std::move(text)); }
  static Error Unsupported(std::string text) { return Error(ErrorKind::kUnsupported, std::move(text)); }
  static Error NotInLibrary() { return Error(ErrorKind::kNotInLibrary, {}); }
  static Error Temporary(std::string text) { return Error(ErrorKind::kTemporary, std::move(text)); }
  static Error InvalidArgument(std::string text) { return Error(ErrorKind::kInvalidArgument, std::move(text)); }
  static Error ScopeChanged() { return Error(ErrorKind::kScopeChanged, {}); }
  static Error FreshScopeChanged(std::string text) { return Error(ErrorKind::kFreshScopeChanged, std::move(text)); }
  static Error UnsupportedSchema(std::string text) { return Error(ErrorKind::kUnsupportedSchema, std::move(text)); }
  static Error ForeignStateDatabase() { return Error(ErrorKind::kForeignStateDatabase, {}); }
  static Error LibraryChanged() { return Error(ErrorKind::kLibraryChanged, {}); }
  // Wraps SQLite's description of a failure.
  static Error Sqlite(std::string sqlite_text) { return Error(ErrorKind::kSqlite, std::move(sqlite_text)); }
  // Wraps an operating-system error number (its strerror text).
  static Error Io(int errno_value);
  // Wraps an input/output failure that has no error number.
  static Error IoText(std::string text) { return Error(ErrorKind::kIo, std::move(text)); }
  // Wraps the JSON reader's or writer's description.
  static Error Json(std::string reader_text) { return Error(ErrorKind::kJson, std::move(reader_text)); }

  ErrorKind kind() const { return kind_; }
  // The payload text of the kinds that carry one (for wrapped kinds, the wrapped error's text).
  const std::string& text() const { return text_; }

  // What the console and logs show, for example "invalid_argument: limit must be 1..50".
  std::string display() const;
  // The wrapped SQLite, I/O or JSON error's text; nothing for the other kinds.
  std::optional<std::string> source() const;
  // {"code", "detail", "retryable"} as MCP clients receive it.
  nlohmann::json tool_error() const;
  // The code word of tool_error(), as recorded in audit rows.
  std::string code() const;

  const char* what() const noexcept override { return display_.c_str(); }

 private:
  Error(ErrorKind kind, std::string text);

  ErrorKind kind_;
  std::string text_;
  std::string display_;
};

}  // namespace zelkor::mcp
