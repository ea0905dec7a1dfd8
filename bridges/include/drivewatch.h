/* libdrivewatch: cloud-drive file operations and folder monitoring for the desktop host.
 *
 * Texts in are NUL-terminated UTF-8 paths (or JSON arrays of paths). Every returned text, and
 * every message stored through an error out-parameter, is newly allocated and freed by the
 * caller with mac_free_string. An error out-parameter may be null; it is written only on
 * failure and never cleared, so the caller sets it to null before the call. */
#ifndef ZELKOR_BRIDGES_DRIVEWATCH_H_
#define ZELKOR_BRIDGES_DRIVEWATCH_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void mac_free_string(void *text);

bool mac_startDownloadingUbiquitousItemAtURL(const char *path, char **error);
bool mac_evictUbiquitousItemAtURL(const char *path, char **error);
char *mac_getFileAttributesAsJSON(const char *path, char **error);
char *mac_getFileAttributesFastBatchAsJSON(const char *pathsJson, char **error);
char *mac_getUbiquitousItemMetadataAsJSON(const char *path, char **error);

bool mac_startMonitoringFiles(const char *pathsJson, char **error);
char *mac_getMonitoredFileMetadataAsJSON(const char *path, char **error);
void mac_stopMonitoringFiles(void);

bool mac_startMonitoringDirectory(const char *path, char **error);
uint64_t mac_getMonitoredDirectoryRevision(const char *path);
char *mac_getMonitoredDirectoryAsJSON(const char *path, char **error);
bool mac_stopMonitoringDirectory(const char *path, char **error);
void mac_stopMonitoringDirectories(void);

char *mac_enumerateDirectoryAsJSON(const char *path, char **error);

#ifdef __cplusplus
}
#endif

#endif /* ZELKOR_BRIDGES_DRIVEWATCH_H_ */
