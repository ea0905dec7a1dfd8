// Live metadata queries over the cloud-drive scopes, and metadata items of single files: the
// facility the cloud-drive metadata monitor runs on. A query is configured, started, and then
// tells its observers (on its operation queue) whenever its result list was gathered or changed.
//
// This system has no metadata search and no cloud drive: its queries never start and it has no
// metadata item for any file.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/macos/platform_value.h"

namespace zelkor::macos {

// Attribute names (the texts the platform's constants hold).
inline constexpr char kMetadataItemURLKey[] = "NSMetadataItemURLKey";
inline constexpr char kMetadataItemPathKey[] = "NSMetadataItemPathKey";
inline constexpr char kMetadataItemFSNameKey[] = "NSMetadataItemFSNameKey";
inline constexpr char kMetadataUbiquitousItemPercentDownloadedKey[] = "NSMetadataUbiquitousItemPercentDownloadedKey";
inline constexpr char kMetadataUbiquitousItemDownloadingStatusKey[] = "NSMetadataUbiquitousItemDownloadingStatusKey";
inline constexpr char kMetadataUbiquitousItemIsDownloadingKey[] = "NSMetadataUbiquitousItemIsDownloadingKey";
inline constexpr char kMetadataUbiquitousItemDownloadingErrorKey[] = "NSMetadataUbiquitousItemDownloadingErrorKey";
inline constexpr char kMetadataUbiquitousItemDownloadRequestedKey[] = "NSMetadataUbiquitousItemDownloadRequestedKey";
inline constexpr char kMetadataUbiquitousItemIsUploadedKey[] = "NSMetadataUbiquitousItemIsUploadedKey";
inline constexpr char kMetadataUbiquitousItemIsUploadingKey[] = "NSMetadataUbiquitousItemIsUploadingKey";
inline constexpr char kMetadataUbiquitousItemUploadingErrorKey[] = "NSMetadataUbiquitousItemUploadingErrorKey";
inline constexpr char kMetadataUbiquitousItemHasUnresolvedConflictsKey[] =
    "NSMetadataUbiquitousItemHasUnresolvedConflictsKey";

// Search scopes and notifications.
inline constexpr char kMetadataQueryUbiquitousDocumentsScope[] = "NSMetadataQueryUbiquitousDocumentsScope";
inline constexpr char kMetadataQueryUbiquitousDataScope[] = "NSMetadataQueryUbiquitousDataScope";
inline constexpr char kMetadataQueryAccessibleUbiquitousExternalDocumentsScope[] =
    "NSMetadataQueryAccessibleUbiquitousExternalDocumentsScope";
inline constexpr char kMetadataQueryDidFinishGatheringNotification[] = "NSMetadataQueryDidFinishGatheringNotification";
inline constexpr char kMetadataQueryDidUpdateNotification[] = "NSMetadataQueryDidUpdateNotification";

// One comparison of a predicate: "%K IN %@" (the attribute's value is one of `values`) or
// "%K BEGINSWITH %@" (it starts with the one value).
struct MetadataComparison {
  std::string attribute;
  std::string op;  // "IN" or "BEGINSWITH"
  std::vector<std::string> values;
};

// The OR of its comparisons.
struct MetadataPredicate {
  std::vector<MetadataComparison> any_of;
};

class MetadataItem {
 public:
  virtual ~MetadataItem() = default;
  virtual PlatformValue ValueForAttribute(const std::string& attribute) const = 0;
};

class MetadataQuery {
 public:
  using Observer = std::function<void(MetadataQuery* query)>;

  virtual ~MetadataQuery() = default;
  // Scope names and folder URL texts.
  virtual void SetSearchScopes(std::vector<std::string> scopes) = 0;
  virtual void SetPredicate(MetadataPredicate predicate) = 0;
  virtual void SetValueListAttributes(std::vector<std::string> attributes) = 0;
  virtual void SetNotificationBatchingInterval(double seconds) = 0;
  // Notifications are delivered on a new operation queue with this name.
  virtual void SetOperationQueue(std::string name) = 0;
  virtual void AddObserver(const std::string& notification, Observer observer) = 0;
  virtual void RemoveObserver(const std::string& notification) = 0;

  virtual bool StartQuery() = 0;
  virtual void StopQuery() = 0;
  virtual void DisableUpdates() = 0;
  virtual void EnableUpdates() = 0;
  virtual size_t ResultCount() const = 0;
  virtual std::shared_ptr<MetadataItem> ResultAtIndex(size_t index) const = 0;
  virtual PlatformValue ValueOfAttribute(const std::string& attribute, size_t index) const = 0;
};

class MetadataPlatform {
 public:
  virtual ~MetadataPlatform() = default;
  virtual std::unique_ptr<MetadataQuery> NewQuery() = 0;
  // The metadata item of the file at `path`; null when there is none.
  virtual std::shared_ptr<MetadataItem> ItemForPath(const std::string& path) = 0;

  // This system's (never destroyed).
  static MetadataPlatform& Unavailable();
};

}  // namespace zelkor::macos
