#include "go/error.h"

namespace go {

ErrorValue::~ErrorValue() = default;
int64_t ErrorValue::Code() const { return 0; }
Error ErrorValue::Unwrap() const { return Error(); }
std::vector<Error> ErrorValue::UnwrapAll() const {
  Error cause = Unwrap();
  if (cause) return {cause};
  return {};
}
bool ErrorValue::Matches(const ErrorValue&) const { return false; }

std::string Error::Text() const { return value_ ? value_->Text() : "<nil>"; }

int64_t Error::Code() const {
  for (Error e = *this; e; e = e.Unwrap()) {
    if (int64_t c = e.get()->Code(); c != 0) return c;
  }
  return 0;
}

Error Error::Unwrap() const { return value_ ? value_->Unwrap() : Error(); }

Error New(std::string message) { return Error(std::make_shared<BasicError>(std::move(message), 0, Error())); }

Error WithCode(int64_t code, std::string message) {
  return Error(std::make_shared<BasicError>(std::move(message), code, Error()));
}

Error Wrap(const Error& cause, std::string_view message) {
  if (!cause) return New(std::string(message));
  std::string text(message);
  text += ": ";
  text += cause.Text();
  return Error(std::make_shared<BasicError>(std::move(text), 0, cause));
}

namespace {

class CodedWrapper : public ErrorValue {
 public:
  CodedWrapper(Error cause, int64_t code) : cause_(std::move(cause)), code_(code) {}
  std::string Text() const override { return cause_.Text(); }
  int64_t Code() const override { return code_; }
  Error Unwrap() const override { return cause_; }

 private:
  Error cause_;
  int64_t code_;
};

class JoinedError : public ErrorValue {
 public:
  explicit JoinedError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Text() const override {
    std::string text;
    for (size_t i = 0; i < errors_.size(); ++i) {
      if (i) text += '\n';
      text += errors_[i].Text();
    }
    return text;
  }
  Error Unwrap() const override { return Error(); }
  std::vector<Error> UnwrapAll() const override { return errors_; }

 private:
  std::vector<Error> errors_;
};

}  // namespace

Error WrapWithCode(const Error& cause, int64_t code) {
  if (!cause) return Error();
  return Error(std::make_shared<CodedWrapper>(cause, code));
}

Error Join(const std::vector<Error>& errors) {
  std::vector<Error> present;
  for (const Error& e : errors) {
    if (e) present.push_back(e);
  }
  if (present.empty()) return Error();
  return Error(std::make_shared<JoinedError>(std::move(present)));
}

const ErrorValue* FindInChain(const Error& err, bool (*visit)(const ErrorValue&, const void*), const void* arg) {
  if (!err) return nullptr;
  // Chains are short; a depth limit guards against a kind whose Unwrap() loops back.
  std::vector<std::pair<Error, int>> stack{{err, 0}};
  while (!stack.empty()) {
    auto [e, depth] = stack.back();
    stack.pop_back();
    if (visit(*e.get(), arg)) return e.get();
    if (depth >= 100) continue;
    std::vector<Error> causes = e.get()->UnwrapAll();
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) {
      if (*it) stack.emplace_back(*it, depth + 1);
    }
  }
  return nullptr;
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  const ErrorValue* t = target.get();
  return FindInChain(
             err, [](const ErrorValue& v, const void* arg) {
               auto* want = static_cast<const ErrorValue*>(arg);
               return &v == want || v.Matches(*want);
             },
             t) != nullptr;
}

}  // namespace go
