#include "engine/functions/zudivi/decode.h"

#include "engine/functions/zudivi/settings.h"

namespace engine::zudivi {

void ThrowTypeMismatch(const json& j, const char* want) {
  throw DecodeError(std::string("json: cannot unmarshal ") + j.type_name() + " into Go value of type " + want);
}

void RequireObject(const json& j) {
  if (!j.is_object()) ThrowTypeMismatch(j, "struct");
}

Settings& MutableSettings() {
  static Settings settings;
  return settings;
}

}  // namespace engine::zudivi
