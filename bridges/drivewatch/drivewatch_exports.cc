// The exported C functions of libdrivewatch. Each one checks its texts, runs the operation, and
// turns any exception into a failure with a message, so nothing thrown ever reaches the host.

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridges/drivewatch/directory_monitor.h"
#include "bridges/drivewatch/json_object_value.h"
#include "bridges/drivewatch/metadata_monitor.h"
#include "drivewatch.h"
#include "platform/macos/file_resources.h"
#include "platform/macos/paths.h"

namespace {

namespace m = zelkor::macos;
using zelkor::bridges::DirectoryMonitor;
using zelkor::bridges::JsonObjectValue;
using zelkor::bridges::MetadataMonitor;

constexpr char kInvalidUrl[] = "Invalid URL string";
constexpr char kInvalidDirectory[] = "Invalid directory path";
constexpr char kInvalidUrlsJson[] = "Invalid URLs JSON";
constexpr char kUnknownException[] = "Unknown native exception";

// Every text handed to the host comes from malloc, so that mac_free_string is free().
char* CopyText(const std::string& text) {
  char* out = static_cast<char*>(malloc(text.size() + 1));
  if (out != nullptr) memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

void SetError(char** error, const std::string& message) {
  if (error != nullptr) *error = CopyText(message);
}

// The failure value of any export: false, or a null text.
struct Failure {
  operator bool() const { return false; }
  operator char*() const { return nullptr; }
};

// Stores `message` through the error out-parameter and fails.
Failure Fail(char** error, const std::string& message) {
  SetError(error, message);
  return {};
}

// A usable path text: not null and valid UTF-8.
std::optional<std::string> PathText(const char* path) {
  if (path == nullptr) return std::nullopt;
  std::string text(path);
  if (!m::IsValidUtf8(text)) return std::nullopt;
  return text;
}

// The directory-monitor exports also refuse the empty text.
std::optional<std::string> DirectoryText(const char* path) {
  auto text = PathText(path);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Runs `body`; an exception becomes a failure with its reason text as the message.
template <typename R, typename Body>
R Guarded(char** error, R failure, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    SetError(error, e.what()[0] != '\0' ? e.what() : kUnknownException);
  } catch (...) {
    SetError(error, kUnknownException);
  }
  return failure;
}

char* JsonStringFromObject(const nlohmann::json& value, char** error) {
  try {
    return CopyText(zelkor::bridges::JsonText(value));
  } catch (const nlohmann::json::exception& e) {
    return Fail(error, e.what());
  }
}

const char* const kAttributeKeys[] = {
    m::kURLIsUbiquitousItemKey,
    m::kURLUbiquitousItemDownloadingStatusKey,
    m::kURLUbiquitousItemDownloadingErrorKey,
    m::kURLUbiquitousItemIsDownloadingKey,
    m::kURLUbiquitousItemIsUploadedKey,
    m::kURLUbiquitousItemIsUploadingKey,
    m::kURLUbiquitousItemUploadingErrorKey,
    m::kURLUbiquitousItemHasUnresolvedConflictsKey,
    m::kURLUbiquitousItemContainerDisplayNameKey,
    m::kURLUbiquitousItemDownloadRequestedKey,
    m::kURLContentAccessDateKey,
    m::kURLContentModificationDateKey,
    m::kURLFileAllocatedSizeKey,
    m::kURLFileSizeKey,
    m::kURLFileResourceTypeKey,
    m::kURLIsDirectoryKey,
};

// The FileAttributes object of the item at the file URL path `url_path`, or nothing with the
// platform's error (if any) in `error`.
std::optional<nlohmann::json> ReadResourceAttributes(const std::string& url_path,
                                                     std::optional<m::PlatformError>* error) {
  static const std::vector<std::string> keys(std::begin(kAttributeKeys), std::end(kAttributeKeys));
  auto values = m::ResourceValuesForKeys(url_path, keys, error);
  if (!values) return std::nullopt;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : *values) out[key] = JsonObjectValue(value);
  return out;
}

// Parses a JSON argument that must be an array. Null or non-UTF-8 arguments parse to
// `missing`; a parse error throws with the parser's description.
nlohmann::json ParseJsonArgument(const char* text, const nlohmann::json& missing) {
  if (text == nullptr || !m::IsValidUtf8(text)) return missing;
  return nlohmann::json::parse(text);
}

// The message of a failed platform call: its description, else `fallback`.
std::string Describe(const std::optional<m::PlatformError>& error, const char* fallback) {
  if (error && error->description && !error->description->empty()) return *error->description;
  return fallback;
}

// A download or eviction request for the item at `path`; `fallback` is the message when the
// platform's error has no description.
bool CloudItemRequest(const char* path, char** error,
                      bool (*request)(const std::string&, std::optional<m::PlatformError>*), const char* fallback) {
  return Guarded(error, false, [&]() -> bool {
    const auto text = PathText(path);
    if (!text) return Fail(error, kInvalidUrl);
    std::optional<m::PlatformError> platform_error;
    if (request(m::FileUrlPath(*text), &platform_error)) return true;
    return Fail(error, Describe(platform_error, fallback));
  });
}

}  // namespace

extern "C" {

void mac_free_string(void* text) { free(text); }

bool mac_startDownloadingUbiquitousItemAtURL(const char* path, char** error) {
  return CloudItemRequest(path, error, m::StartDownloadingUbiquitousItem, "Failed to start iCloud download");
}

bool mac_evictUbiquitousItemAtURL(const char* path, char** error) {
  return CloudItemRequest(path, error, m::EvictUbiquitousItem, "Failed to evict iCloud item");
}

char* mac_getFileAttributesAsJSON(const char* path, char** error) {
  return Guarded<char*>(error, nullptr, [&]() -> char* {
    const auto text = PathText(path);
    if (!text) return Fail(error, kInvalidUrl);
    std::optional<m::PlatformError> platform_error;
    const auto attributes = ReadResourceAttributes(m::FileUrlPath(*text), &platform_error);
    if (!attributes) return Fail(error, Describe(platform_error, "Failed to read file attributes"));
    return JsonStringFromObject(*attributes, error);
  });
}

char* mac_getFileAttributesFastBatchAsJSON(const char* pathsJson, char** error) {
  return Guarded<char*>(error, nullptr, [&]() -> char* {
    nlohmann::json document;
    try {
      document = ParseJsonArgument(pathsJson, nullptr);
    } catch (const nlohmann::json::parse_error& e) {
      return Fail(error, e.what());
    }
    if (!document.is_array()) return Fail(error, kInvalidUrlsJson);
    nlohmann::json results = nlohmann::json::array();
    for (const auto& element : document) {
      std::optional<nlohmann::json> attributes;
      if (element.is_string()) attributes = ReadResourceAttributes(m::FileUrlPath(element.get<std::string>()), nullptr);
      results.push_back(attributes ? std::move(*attributes) : nlohmann::json(nullptr));
    }
    return JsonStringFromObject({{"results", std::move(results)}}, error);
  });
}

char* mac_getUbiquitousItemMetadataAsJSON(const char* path, char** error) {
  return Guarded<char*>(error, nullptr, [&]() -> char* {
    const auto text = PathText(path);
    if (!text) return Fail(error, kInvalidUrl);
    const auto item = m::MetadataPlatform::Unavailable().ItemForPath(m::FileUrlPath(*text));
    nlohmann::json out = nlohmann::json::object();
    if (item) {
      for (const char* attribute : zelkor::bridges::kMonitoredMetadataAttributes) {
        const m::PlatformValue value = item->ValueForAttribute(attribute);
        if (!m::IsAbsent(value)) out[attribute] = JsonObjectValue(value);
      }
    }
    return JsonStringFromObject(out, error);
  });
}

bool mac_startMonitoringFiles(const char* pathsJson, char** error) {
  return Guarded(error, false, [&]() -> bool {
    nlohmann::json document;
    try {
      document = ParseJsonArgument(pathsJson, nlohmann::json::array());
    } catch (const nlohmann::json::parse_error& e) {
      return Fail(error, e.what());
    }
    if (!document.is_array()) return Fail(error, kInvalidUrlsJson);
    return MetadataMonitor::Shared().StartMonitoringWithPaths(document);
  });
}

char* mac_getMonitoredFileMetadataAsJSON(const char* path, char** error) {
  return Guarded<char*>(error, nullptr, [&]() -> char* {
    const auto text = PathText(path);
    if (!text) return Fail(error, kInvalidUrl);
    const auto record = MetadataMonitor::Shared().CachedMetadataForPath(m::FileUrlPath(*text));
    if (!record) return nullptr;
    return JsonStringFromObject(*record, error);
  });
}

void mac_stopMonitoringFiles(void) {
  try {
    MetadataMonitor::Shared().StopMonitoring();
  } catch (...) {
  }
}

bool mac_startMonitoringDirectory(const char* path, char** error) {
  return Guarded(error, false, [&]() -> bool {
    const auto text = DirectoryText(path);
    if (!text) return Fail(error, kInvalidDirectory);
    if (DirectoryMonitor::Shared().StartMonitoringDirectory(*text)) return true;
    return Fail(error, "Failed to start directory monitor");
  });
}

uint64_t mac_getMonitoredDirectoryRevision(const char* path) {
  try {
    const auto text = DirectoryText(path);
    return text ? DirectoryMonitor::Shared().RevisionForDirectory(*text) : 0;
  } catch (...) {
    return 0;
  }
}

char* mac_getMonitoredDirectoryAsJSON(const char* path, char** error) {
  return Guarded<char*>(error, nullptr, [&]() -> char* {
    const auto text = DirectoryText(path);
    if (!text) return Fail(error, kInvalidDirectory);
    const auto snapshot = DirectoryMonitor::Shared().SnapshotForDirectory(*text);
    if (!snapshot) return Fail(error, "Directory is not monitored");
    return JsonStringFromObject(snapshot->ToJson(), error);
  });
}

bool mac_stopMonitoringDirectory(const char* path, char** error) {
  return Guarded(error, false, [&]() -> bool {
    const auto text = DirectoryText(path);
    if (!text) return Fail(error, kInvalidDirectory);
    return DirectoryMonitor::Shared().StopMonitoringDirectory(*text);
  });
}

void mac_stopMonitoringDirectories(void) {
  try {
    DirectoryMonitor::Shared().StopMonitoringAllDirectories();
  } catch (...) {
  }
}

char* mac_enumerateDirectoryAsJSON(const char* path, char** error) {
  return Guarded<char*>(error, nullptr, [&]() -> char* {
    const auto text = PathText(path);
    if (!text) return Fail(error, kInvalidUrl);
    const std::string folder = m::FileUrlPath(*text);
    std::optional<m::PlatformError> platform_error;
    const auto children = m::ContentsOfDirectory(folder, &platform_error);
    if (!children) return Fail(error, Describe(platform_error, "Failed to enumerate directory"));
    nlohmann::json items = nlohmann::json::array();
    for (const auto& child : *children) {
      const std::string name = !child.name.empty() ? child.name : m::LastPathComponent(child.path);
      items.push_back({{"name", name},
                       {"path", child.path},
                       {"isDirectory", child.is_directory.value_or(false)},
                       {"isUbiquitous", child.is_ubiquitous.value_or(false)}});
    }
    return JsonStringFromObject({{"path", folder}, {"items", std::move(items)}}, error);
  });
}

}  // extern "C"
