// Error records of the Core ML layer.
#include "platform/coreml/error.h"

namespace zelkor::coreml {

ErrorRef Error::Make(ModelErrorCode code, std::string description, std::optional<std::string> failure_reason) {
  auto error = std::make_shared<Error>(kModelErrorDomain, static_cast<int64_t>(code));
  error->localized_description = std::move(description);
  error->localized_failure_reason = std::move(failure_reason);
  return error;
}

std::string Error::Description() const {
  if (localized_description) return *localized_description;
  return "The operation couldn\xE2\x80\x99t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

namespace {

std::string Brief(const Error& error) {
  return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" + error.Description() + "\"";
}

}  // namespace

std::optional<std::string> Error::UserInfoText() const {
  std::map<std::string, std::string> entries = user_info;
  if (localized_description) entries["NSLocalizedDescription"] = *localized_description;
  if (localized_failure_reason) entries["NSLocalizedFailureReason"] = *localized_failure_reason;
  if (localized_recovery_suggestion) entries["NSLocalizedRecoverySuggestion"] = *localized_recovery_suggestion;
  if (underlying_error) entries["NSUnderlyingError"] = Brief(*underlying_error);
  if (underlying_errors) {
    std::string list = "(";
    for (size_t i = 0; i < underlying_errors->size(); ++i) {
      const ListItem& item = (*underlying_errors)[i];
      list += i == 0 ? "\n        " : ",\n        ";
      if (const auto* e = std::get_if<ErrorRef>(&item)) {
        list += *e ? Brief(**e) : "<null>";
      } else {
        list += std::get<std::string>(item);
      }
    }
    list += "\n    )";
    entries["NSMultipleUnderlyingErrorsKey"] = list;
  }
  if (entries.empty()) return std::nullopt;
  std::string text = "{\n";
  for (const auto& [key, value] : entries) text += "    " + key + " = \"" + value + "\";\n";
  return text + "}";
}

std::string Error::Text() const {
  std::string text = Brief(*this);
  if (auto info = UserInfoText()) text += " UserInfo=" + *info;
  return text;
}

}  // namespace zelkor::coreml
