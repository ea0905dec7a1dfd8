// What the file manager and URL resource values give the bridge libraries, answered from
// lstat/stat and readdir. Items are described as themselves: a symbolic link is reported as a
// link and a listing never descends through one. This system has no cloud drive, so no item is
// a cloud-drive item, the cloud-drive values are never present, and downloading or evicting an
// item is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/macos/platform_value.h"

namespace zelkor::macos {

// Resource key names (the texts the platform's constants hold).
inline constexpr char kURLIsUbiquitousItemKey[] = "NSURLIsUbiquitousItemKey";
inline constexpr char kURLUbiquitousItemDownloadingStatusKey[] = "NSURLUbiquitousItemDownloadingStatusKey";
inline constexpr char kURLUbiquitousItemDownloadingErrorKey[] = "NSURLUbiquitousItemDownloadingErrorKey";
inline constexpr char kURLUbiquitousItemIsDownloadingKey[] = "NSURLUbiquitousItemIsDownloadingKey";
inline constexpr char kURLUbiquitousItemIsUploadedKey[] = "NSURLUbiquitousItemIsUploadedKey";
inline constexpr char kURLUbiquitousItemIsUploadingKey[] = "NSURLUbiquitousItemIsUploadingKey";
inline constexpr char kURLUbiquitousItemUploadingErrorKey[] = "NSURLUbiquitousItemUploadingErrorKey";
inline constexpr char kURLUbiquitousItemHasUnresolvedConflictsKey[] = "NSURLUbiquitousItemHasUnresolvedConflictsKey";
inline constexpr char kURLUbiquitousItemContainerDisplayNameKey[] = "NSURLUbiquitousItemContainerDisplayNameKey";
inline constexpr char kURLUbiquitousItemDownloadRequestedKey[] = "NSURLUbiquitousItemDownloadRequestedKey";
inline constexpr char kURLContentAccessDateKey[] = "NSURLContentAccessDateKey";
inline constexpr char kURLContentModificationDateKey[] = "NSURLContentModificationDateKey";
inline constexpr char kURLFileAllocatedSizeKey[] = "NSURLFileAllocatedSizeKey";
inline constexpr char kURLFileSizeKey[] = "NSURLFileSizeKey";
inline constexpr char kURLFileResourceTypeKey[] = "NSURLFileResourceTypeKey";
inline constexpr char kURLIsDirectoryKey[] = "NSURLIsDirectoryKey";
inline constexpr char kURLNameKey[] = "NSURLNameKey";

using ResourceValues = std::vector<std::pair<std::string, PlatformValue>>;

// The values of `keys` for the item at `path`, in the order of `keys`, leaving out the keys this
// platform has no value for. Nothing, with the error in `error` (when given), when the item
// cannot be read.
std::optional<ResourceValues> ResourceValuesForKeys(const std::string& path, const std::vector<std::string>& keys,
                                                    std::optional<PlatformError>* error);

// One child of a folder listing, with the values the listings prefetch; a value that could not
// be read is absent.
struct ListedChild {
  std::string path;  // the folder's path joined with the child's name
  std::string name;
  std::optional<bool> is_directory;
  std::optional<bool> is_ubiquitous;
  std::optional<double> modification_seconds;
  std::optional<uint64_t> size;  // files only
};

// The direct children of the folder at `path` in the order the file system lists them, hidden
// ones included. Nothing, with the error in `error` (when given), when it cannot be listed.
std::optional<std::vector<ListedChild>> ContentsOfDirectory(const std::string& path,
                                                            std::optional<PlatformError>* error);

// Content modification time of the item at `path`, in seconds since 1970; nothing when it
// cannot be read.
std::optional<double> ContentModificationSeconds(const std::string& path);
// Size in bytes of the file at `path`; nothing for folders and for what cannot be read.
std::optional<uint64_t> FileSize(const std::string& path);

// Whether something exists at `path` (following symbolic links), and whether it is a folder.
bool FileExists(const std::string& path, bool* is_directory);

// Cloud-drive download and eviction. Always refused here (there is no cloud drive); `error`
// receives an error without a description, so callers answer with their own message.
bool StartDownloadingUbiquitousItem(const std::string& path, std::optional<PlatformError>* error);
bool EvictUbiquitousItem(const std::string& path, std::optional<PlatformError>* error);

}  // namespace zelkor::macos
