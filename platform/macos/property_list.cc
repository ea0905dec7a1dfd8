#include "platform/macos/property_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <plist/plist.h>

namespace zelkor::macos {
namespace {

bool Fail(std::string* error, std::string why) {
  if (error != nullptr) *error = std::move(why);
  return false;
}

// Reads the whole of a regular file no larger than the limit. Opened without blocking, so a
// FIFO with no writer cannot hold the reader.
bool ReadBounded(const std::string& path, std::string* bytes, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(error, std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(error, "not a regular file");
  }
  bytes->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return Fail(error, std::strerror(errno));
    }
    if (n == 0) break;
    bytes->append(buffer, static_cast<std::size_t>(n));
    if (bytes->size() > kPropertyListMaxBytes) {
      close(fd);
      return Fail(error, "property list too large");
    }
  }
  close(fd);
  return true;
}

bool ToJson(plist_t node, nlohmann::json* out, int depth) {
  if (depth > 100) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      *out = v != 0;
      return true;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // The library keeps integers in 64 bits without a sign; negative values come back as
      // their two's complement.
      *out = static_cast<int64_t>(v);
      return true;
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      *out = v;
      return true;
    }
    case PLIST_STRING: {
      char* v = nullptr;
      plist_get_string_val(node, &v);
      *out = std::string(v != nullptr ? v : "");
      std::free(v);
      return true;
    }
    case PLIST_ARRAY: {
      *out = nlohmann::json::array();
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        nlohmann::json item;
        if (!ToJson(plist_array_get_item(node, i), &item, depth + 1)) return false;
        out->push_back(std::move(item));
      }
      return true;
    }
    case PLIST_DICT: {
      *out = nlohmann::json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      bool ok = true;
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (value == nullptr) {
          std::free(key);
          break;
        }
        nlohmann::json item;
        ok = ToJson(value, &item, depth + 1);
        if (ok) (*out)[key != nullptr ? key : ""] = std::move(item);
        std::free(key);
        if (!ok) break;
      }
      std::free(it);
      return ok;
    }
    default:
      return false;
  }
}

}  // namespace

std::optional<nlohmann::json> ReadPropertyListAsJson(const std::string& path, std::string* error) {
  std::string bytes;
  if (!ReadBounded(path, &bytes, error)) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) {
    Fail(error, "not a property list");
    return std::nullopt;
  }
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  nlohmann::json out;
  if (!ToJson(root, &out, 0)) {
    Fail(error, "value without a JSON form");
    return std::nullopt;
  }
  return out;
}

}  // namespace zelkor::macos
