#include "mcp_server/catalog/people_scope.h"

#include "mcp_server/common/error.h"
#include "mcp_server/common/text.h"
#include "mcp_server/state/state_store.h"

namespace zelkor::mcp::catalog {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxRefs = 100;

const json& Member(const json& arguments, const char* key) {
  static const json null;
  if (!arguments.is_object()) return null;
  auto it = arguments.find(key);
  return it == arguments.end() ? null : *it;
}

}  // namespace

std::optional<std::vector<std::string>> json_text_list(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const json& element : value) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

bool mentions_people(const std::vector<json>& values) {
  for (const json& v : values) {
    if (v.is_string() && v.get_ref<const std::string&>() == "people") return true;
  }
  return false;
}

PeopleScope people_scope(state::StateStore& store, const std::string& library_id, std::string_view tool,
                         const json& arguments) {
  if (tool == "find_files") {
    if (!Member(arguments, "entities").is_null()) return PeopleScope::All();
    const json& include = Member(arguments, "include");
    if (!include.is_array() || !mentions_people(include.get<std::vector<json>>())) return PeopleScope::Assets({});
    if (auto files = json_text_list(Member(Member(arguments, "scope"), "files"))) {
      return PeopleScope::Assets(std::move(*files));
    }
    const json& name = Member(arguments, "name");
    if (name.is_string() && !name.get_ref<const std::string&>().empty()) {
      return PeopleScope::Matching(LowerUnicode(name.get_ref<const std::string&>()));
    }
    return PeopleScope::All();
  }
  if (tool == "read_content") {
    if (auto ids = json_text_list(Member(arguments, "file_ids"))) return PeopleScope::Assets(std::move(*ids));
    auto refs = json_text_list(Member(arguments, "refs"));
    if (!refs) return PeopleScope::Assets({});
    if (refs->size() > kMaxRefs) throw Error::InvalidArgument("read_content accepts at most 100 refs");
    std::vector<std::string> assets;
    for (const std::string& ref : *refs) {
      if (auto held = store.read_ref(library_id, ref)) assets.push_back(held->asset_id);
    }
    return PeopleScope::Assets(std::move(assets));
  }
  if (tool == "search_moments") {
    return Member(arguments, "entities").is_null() ? PeopleScope::Assets({}) : PeopleScope::All();
  }
  if (tool == "list_collections" || tool == "legacy_list_collections") return PeopleScope::Assets({});
  return PeopleScope::All();
}

}  // namespace zelkor::mcp::catalog
