#include "center/genpb/stored_forms.h"

#include <map>

#include <nlohmann/json.hpp>

#include "center/genpb/json_text.h"

namespace norvik::center {

namespace {

using Ordered = nlohmann::ordered_json;

Ordered ErrorInfoObject(const ErrorInfo& e) {
  Ordered o = Ordered::object();
  if (!e.code().empty()) o["code"] = e.code();
  if (!e.message().empty()) o["message"] = e.message();
  if (!e.detail().empty()) o["detail"] = e.detail();
  if (!e.context().empty()) {
    // Go writes map members in ascending key order.
    std::map<std::string, std::string> sorted(e.context().begin(), e.context().end());
    Ordered context = Ordered::object();
    for (const auto& [k, v] : sorted) context[k] = v;
    o["context"] = std::move(context);
  }
  return o;
}

go::Error TypeError(std::string_view field, std::string_view want) {
  return go::New("json: cannot unmarshal into field " + std::string(field) + " of type " + std::string(want));
}

// Parses `text` as one JSON value; a syntax error becomes Go's wording.
go::Error Parse(std::string_view text, nlohmann::json* out) {
  *out = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (out->is_discarded()) return go::New("invalid character in JSON text");
  return nullptr;
}

go::Error StringMember(const nlohmann::json& o, const char* name, std::string* out) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return TypeError(name, "string");
  *out = it->get<std::string>();
  return nullptr;
}

template <typename Int>
go::Error IntMember(const nlohmann::json& o, const char* name, Int* out) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return nullptr;
  if (!it->is_number_integer()) return TypeError(name, "integer");
  *out = it->get<Int>();
  return nullptr;
}

go::Error DecodeErrorInfo(const nlohmann::json& o, ErrorInfo* e) {
  if (o.is_null()) return nullptr;
  if (!o.is_object()) return TypeError("ErrorInfo", "object");
  std::string s;
  if (go::Error err = StringMember(o, "code", &s)) return err;
  e->set_code(s);
  s.clear();
  if (go::Error err = StringMember(o, "message", &s)) return err;
  e->set_message(s);
  s.clear();
  if (go::Error err = StringMember(o, "detail", &s)) return err;
  e->set_detail(s);
  auto it = o.find("context");
  if (it != o.end() && !it->is_null()) {
    if (!it->is_object()) return TypeError("context", "object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return TypeError("context", "string");
      (*e->mutable_context())[k] = v.get<std::string>();
    }
  }
  return nullptr;
}

}  // namespace

std::string ErrorInfoJson(const ErrorInfo& error) { return EncodeJson(ErrorInfoObject(error)); }

go::Error ParseErrorInfoJson(std::string_view text, ErrorInfo* error) {
  nlohmann::json doc;
  if (go::Error err = Parse(text, &doc)) return err;
  return DecodeErrorInfo(doc, error);
}

std::string ResourceVectorJson(const ResourceVector& resources) {
  Ordered o = Ordered::object();
  if (!resources.items().empty()) {
    std::map<std::string, double> sorted(resources.items().begin(), resources.items().end());
    Ordered items = Ordered::object();
    for (const auto& [k, v] : sorted) items[k] = v;
    o["items"] = std::move(items);
  }
  return EncodeJson(o);
}

go::Error ParseResourceVectorJson(std::string_view text, ResourceVector* resources) {
  nlohmann::json doc;
  if (go::Error err = Parse(text, &doc)) return err;
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) return TypeError("ResourceVector", "object");
  auto it = doc.find("items");
  if (it == doc.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return TypeError("items", "object");
  for (const auto& [k, v] : it->items()) {
    if (!v.is_number()) return TypeError("items", "number");
    (*resources->mutable_items())[k] = v.get<double>();
  }
  return nullptr;
}

std::string RetrySessionExhaustionsJson(const google::protobuf::RepeatedPtrField<RetrySessionExhaustion>& list) {
  if (list.empty()) return "null";
  Ordered array = Ordered::array();
  for (const auto& r : list) {
    Ordered o = Ordered::object();
    if (r.session_index() != 0) o["session_index"] = r.session_index();
    if (!r.session_id().empty()) o["session_id"] = r.session_id();
    if (r.retries_used() != 0) o["retries_used"] = r.retries_used();
    if (r.has_exhausted_at()) {
      Ordered at = Ordered::object();
      if (r.exhausted_at().seconds() != 0) at["seconds"] = r.exhausted_at().seconds();
      if (r.exhausted_at().nanos() != 0) at["nanos"] = r.exhausted_at().nanos();
      o["exhausted_at"] = std::move(at);
    }
    if (r.has_last_error()) o["last_error"] = ErrorInfoObject(r.last_error());
    array.push_back(std::move(o));
  }
  return EncodeJson(array);
}

go::Error ParseRetrySessionExhaustionsJson(std::string_view text,
                                           google::protobuf::RepeatedPtrField<RetrySessionExhaustion>* list) {
  list->Clear();
  if (text.empty()) return nullptr;
  nlohmann::json doc;
  if (go::Error err = Parse(text, &doc)) return err;
  if (doc.is_null()) return nullptr;
  if (!doc.is_array()) return TypeError("retry_session_exhaustions", "array");
  for (const auto& item : doc) {
    RetrySessionExhaustion* r = list->Add();
    if (item.is_null()) continue;
    if (!item.is_object()) return TypeError("RetrySessionExhaustion", "object");
    int32_t i32 = 0;
    if (go::Error err = IntMember(item, "session_index", &i32)) return err;
    r->set_session_index(i32);
    std::string s;
    if (go::Error err = StringMember(item, "session_id", &s)) return err;
    r->set_session_id(s);
    i32 = 0;
    if (go::Error err = IntMember(item, "retries_used", &i32)) return err;
    r->set_retries_used(i32);
    auto at = item.find("exhausted_at");
    if (at != item.end() && !at->is_null()) {
      if (!at->is_object()) return TypeError("exhausted_at", "object");
      int64_t seconds = 0;
      int32_t nanos = 0;
      if (go::Error err = IntMember(*at, "seconds", &seconds)) return err;
      if (go::Error err = IntMember(*at, "nanos", &nanos)) return err;
      r->mutable_exhausted_at()->set_seconds(seconds);
      r->mutable_exhausted_at()->set_nanos(nanos);
    }
    auto last = item.find("last_error");
    if (last != item.end() && !last->is_null()) {
      if (go::Error err = DecodeErrorInfo(*last, r->mutable_last_error())) return err;
    }
  }
  return nullptr;
}

std::string StringListJson(const google::protobuf::RepeatedPtrField<std::string>& list, bool empty_as_array) {
  if (list.empty()) return empty_as_array ? "[]" : "null";
  Ordered array = Ordered::array();
  for (const auto& s : list) array.push_back(s);
  return EncodeJson(array);
}

go::Error ParseStringListJson(std::string_view text, google::protobuf::RepeatedPtrField<std::string>* list) {
  list->Clear();
  if (text.empty()) return nullptr;
  nlohmann::json doc;
  if (go::Error err = Parse(text, &doc)) return err;
  if (doc.is_null()) return nullptr;
  if (!doc.is_array()) return TypeError("list", "array");
  for (const auto& item : doc) {
    if (!item.is_string()) return TypeError("list", "string");
    list->Add(item.get<std::string>());
  }
  return nullptr;
}

}  // namespace norvik::center
