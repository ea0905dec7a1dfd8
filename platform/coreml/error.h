// Error records of the Core ML layer: a domain, a numeric code, three localized texts, a user-info
// dictionary and the underlying errors, the shape in which Core ML reports every failure. The
// layer hands them out through `ErrorRef* error` out-parameters (left null on success) and to
// completion handlers, so callers written against Core ML's conventions carry over unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelkor::coreml {

class Error;
using ErrorRef = std::shared_ptr<Error>;

// The domain of the errors this layer raises itself.
inline constexpr char kModelErrorDomain[] = "com.apple.CoreML";

// Codes within kModelErrorDomain.
enum class ModelErrorCode : int64_t {
  kGeneric = 0,
  kFeatureType = 1,
  kIO = 3,
  kCustomLayer = 4,
  kCustomModel = 5,
  kUpdate = 6,
  kParameters = 7,
  kPredictionCancelled = 11,
};

class Error {
 public:
  // An element of the multiple-underlying-errors list: an error, or any other value (shown by
  // its text), since the list is a plain array that may hold other objects too.
  using ListItem = std::variant<ErrorRef, std::string>;

  // A record without a domain or texts; fill the members as needed.
  Error() = default;
  Error(std::string domain, int64_t code) : domain(std::move(domain)), code(code) {}

  // An error of kModelErrorDomain with `description` as its localized description.
  static ErrorRef Make(ModelErrorCode code, std::string description,
                       std::optional<std::string> failure_reason = std::nullopt);

  std::string domain;
  int64_t code = 0;
  std::optional<std::string> localized_description;
  std::optional<std::string> localized_failure_reason;
  std::optional<std::string> localized_recovery_suggestion;
  // Further user-info entries, shown by UserInfoText.
  std::map<std::string, std::string> user_info;
  // The underlying-error entry; may point back up the chain (cycles are the reader's problem).
  ErrorRef underlying_error;
  // The multiple-underlying-errors entry; absent unless set.
  std::optional<std::vector<ListItem>> underlying_errors;

  // The localized description, or the platform's generic text naming domain and code.
  std::string Description() const;
  // The user-info dictionary rendered for display ("{\n    key = value;\n}"), or nullopt when the
  // record has no user info at all. Underlying errors are shown by domain, code and description.
  std::optional<std::string> UserInfoText() const;
  // "Error Domain=D Code=C \"description\"" followed by the user info, for messages.
  std::string Text() const;
};

// Stores `value` in `*out` when `out` is not null; a helper for the out-parameter style.
inline void SetError(ErrorRef* out, ErrorRef value) {
  if (out != nullptr) *out = std::move(value);
}

}  // namespace zelkor::coreml
