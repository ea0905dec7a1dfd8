/* Loads each bridge library the way the desktop host does (dlopen, then dlsym of every export
 * by name), calls every export, and frees exactly what the caller owns: the texts and messages
 * of libdrivewatch through mac_free_string; never the calendar replies, which live in the
 * library's own buffer. Built twice: against the normal libraries and against their
 * AddressSanitizer builds.
 *
 * Usage: bridge_exports_test <folder holding the three libraries> */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "calbridge.h"
#include "drivewatch.h"
#include "meetprobe.h"

static int failures = 0;

#define CHECK(cond)                                                       \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                         \
    }                                                                     \
  } while (0)

static void *open_library(const char *dir, const char *name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
    exit(1);
  }
  return handle;
}

static void *bind(void *handle, const char *symbol) {
  void *fn = dlsym(handle, symbol);
  if (fn == NULL) {
    fprintf(stderr, "dlsym %s: %s\n", symbol, dlerror());
    exit(1);
  }
  return fn;
}

/* Binds `name` to a local pointer of the export's own type, so a changed signature fails to
 * compile here. */
#define BIND(handle, name) __typeof__(&name) p_##name = (__typeof__(&name))bind(handle, #name)

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static void write_file(const char *path, const char *mode, const char *content) {
  FILE *f = fopen(path, mode);
  if (f == NULL) {
    perror(path);
    exit(1);
  }
  fputs(content, f);
  fclose(f);
}

/* ---------------------------------------------------------------------------------------- */

static void test_drivewatch(const char *dir, const char *tmp) {
  void *h = open_library(dir, "libdrivewatch.so");
  BIND(h, mac_free_string);
  BIND(h, mac_startDownloadingUbiquitousItemAtURL);
  BIND(h, mac_evictUbiquitousItemAtURL);
  BIND(h, mac_getFileAttributesAsJSON);
  BIND(h, mac_getFileAttributesFastBatchAsJSON);
  BIND(h, mac_getUbiquitousItemMetadataAsJSON);
  BIND(h, mac_startMonitoringFiles);
  BIND(h, mac_getMonitoredFileMetadataAsJSON);
  BIND(h, mac_stopMonitoringFiles);
  BIND(h, mac_startMonitoringDirectory);
  BIND(h, mac_getMonitoredDirectoryRevision);
  BIND(h, mac_getMonitoredDirectoryAsJSON);
  BIND(h, mac_stopMonitoringDirectory);
  BIND(h, mac_stopMonitoringDirectories);
  BIND(h, mac_enumerateDirectoryAsJSON);

  char file[512];
  snprintf(file, sizeof file, "%s/notes.txt", tmp);
  write_file(file, "w", "hello");
  char *error = NULL;

  p_mac_free_string(NULL);

  /* Null paths, with and without an error out-parameter. */
  CHECK(!p_mac_startDownloadingUbiquitousItemAtURL(NULL, NULL));
  CHECK(p_mac_getFileAttributesAsJSON(NULL, NULL) == NULL);
  CHECK(!p_mac_evictUbiquitousItemAtURL(NULL, &error));
  CHECK(error != NULL && strcmp(error, "Invalid URL string") == 0);
  p_mac_free_string(error);
  error = NULL;
  CHECK(!p_mac_startMonitoringDirectory("", &error));
  CHECK(error != NULL && strcmp(error, "Invalid directory path") == 0);
  p_mac_free_string(error);
  error = NULL;

  /* Cloud-drive operations are refused with their messages. */
  CHECK(!p_mac_startDownloadingUbiquitousItemAtURL(file, &error));
  CHECK(error != NULL && strcmp(error, "Failed to start iCloud download") == 0);
  p_mac_free_string(error);
  error = NULL;
  CHECK(!p_mac_evictUbiquitousItemAtURL(file, &error));
  CHECK(error != NULL && strcmp(error, "Failed to evict iCloud item") == 0);
  p_mac_free_string(error);
  error = NULL;

  char *text = p_mac_getFileAttributesAsJSON(file, &error);
  CHECK(text != NULL && error == NULL);
  CHECK(text != NULL && strstr(text, "\"NSURLFileSizeKey\":5") != NULL);
  p_mac_free_string(text);

  char batch[1024];
  snprintf(batch, sizeof batch, "[\"%s\", 5, \"/missing/zelkor\"]", file);
  text = p_mac_getFileAttributesFastBatchAsJSON(batch, &error);
  CHECK(text != NULL && strncmp(text, "{\"results\":[{", 13) == 0 && strstr(text, "},null,null]}") != NULL);
  p_mac_free_string(text);
  CHECK(p_mac_getFileAttributesFastBatchAsJSON("{\"a\":1}", &error) == NULL);
  CHECK(error != NULL && strcmp(error, "Invalid URLs JSON") == 0);
  p_mac_free_string(error);
  error = NULL;

  text = p_mac_getUbiquitousItemMetadataAsJSON(file, &error);
  CHECK(text != NULL && strcmp(text, "{}") == 0);
  p_mac_free_string(text);

  CHECK(!p_mac_startMonitoringFiles(NULL, &error));
  CHECK(error == NULL);
  CHECK(!p_mac_startMonitoringFiles("[", &error));
  CHECK(error != NULL && strstr(error, "parse error") != NULL);
  p_mac_free_string(error);
  error = NULL;
  CHECK(p_mac_getMonitoredFileMetadataAsJSON(file, &error) == NULL && error == NULL);
  p_mac_stopMonitoringFiles();

  text = p_mac_enumerateDirectoryAsJSON(tmp, &error);
  CHECK(text != NULL && strstr(text, "\"name\":\"notes.txt\"") != NULL);
  p_mac_free_string(text);
  CHECK(p_mac_enumerateDirectoryAsJSON(file, &error) == NULL);
  CHECK(error != NULL);
  p_mac_free_string(error);
  error = NULL;

  /* The directory monitor sees a file created, modified and removed. */
  char watched[512], fresh[512];
  snprintf(watched, sizeof watched, "%s/watched", tmp);
  snprintf(fresh, sizeof fresh, "%s/fresh.txt", watched);
  mkdir(watched, 0700);
  CHECK(p_mac_getMonitoredDirectoryRevision(watched) == 0);
  CHECK(p_mac_startMonitoringDirectory(watched, &error) && error == NULL);

  enum { kWaitingForReady, kWaitingForCreate, kWaitingForModify, kWaitingForRemove, kDone } stage = kWaitingForReady;
  uint64_t last_revision = 0;
  const double deadline = now_seconds() + 20;
  while (stage != kDone && now_seconds() < deadline) {
    const uint64_t revision = p_mac_getMonitoredDirectoryRevision(watched);
    if (revision == last_revision) {
      sleep_ms(20);
      continue;
    }
    last_revision = revision;
    char *snapshot = p_mac_getMonitoredDirectoryAsJSON(watched, &error);
    CHECK(snapshot != NULL);
    if (snapshot == NULL) break;
    const bool has_file = strstr(snapshot, "\"name\":\"fresh.txt\"") != NULL;
    const bool grown = strstr(snapshot, "\"size\":11") != NULL;
    switch (stage) {
      case kWaitingForReady:
        CHECK(strstr(snapshot, "\"ready\":true") != NULL && !has_file);
        write_file(fresh, "w", "first");
        stage = kWaitingForCreate;
        break;
      case kWaitingForCreate:
        if (has_file) {
          write_file(fresh, "a", " added");
          stage = kWaitingForModify;
        }
        break;
      case kWaitingForModify:
        if (grown) {
          unlink(fresh);
          stage = kWaitingForRemove;
        }
        break;
      case kWaitingForRemove:
        if (!has_file) stage = kDone;
        break;
      case kDone:
        break;
    }
    p_mac_free_string(snapshot);
  }
  CHECK(stage == kDone);

  CHECK(p_mac_stopMonitoringDirectory(watched, &error));
  CHECK(!p_mac_stopMonitoringDirectory(watched, &error) && error == NULL);
  CHECK(p_mac_getMonitoredDirectoryRevision(watched) == 0);
  CHECK(p_mac_getMonitoredDirectoryAsJSON(watched, &error) == NULL);
  CHECK(error != NULL && strcmp(error, "Directory is not monitored") == 0);
  p_mac_free_string(error);
  error = NULL;
  CHECK(p_mac_startMonitoringDirectory(watched, &error));
  p_mac_stopMonitoringDirectories();
  CHECK(p_mac_getMonitoredDirectoryRevision(watched) == 0);
  rmdir(watched);
  unlink(file);
  dlclose(h);
}

/* ---------------------------------------------------------------------------------------- */

static void test_calbridge(const char *dir) {
  void *h = open_library(dir, "libcalbridge.so");
  BIND(h, calendar_authorization_status);
  BIND(h, calendar_request_access);
  BIND(h, calendar_add_event);
  BIND(h, calendar_update_event);
  BIND(h, calendar_remove_event);

  /* No calendar store here: access is restricted and every edit is refused. The replies live in
   * the library's buffer: copied, never freed. */
  CHECK(p_calendar_authorization_status() == 1);
  p_calendar_request_access();
  const char *reply = p_calendar_add_event("Standup", NULL, 1.7e12, 1.7e12 + 60000, -900, "https://example.org");
  char first[8192];
  snprintf(first, sizeof first, "%s", reply);
  CHECK(strstr(first, "\"code\":\"permission_denied\"") != NULL);
  CHECK(strstr(first, "\"message\":\"Calendar access is not granted.\"") != NULL);
  CHECK(strstr(first, "\"ok\":false") != NULL);
  const char *update = p_calendar_update_event("id", "t", "n", 1, 2, 0, "");
  CHECK(update == reply);
  CHECK(strstr(update, "Full calendar access is required to update a reminder.") != NULL);
  const char *removed = p_calendar_remove_event(NULL);
  CHECK(removed == reply);
  CHECK(strstr(removed, "Full calendar access is required to remove a reminder.") != NULL);
  dlclose(h);
}

/* ---------------------------------------------------------------------------------------- */

static int reports = 0;
static void on_audio_state(bool active) {
  (void)active;
  __atomic_add_fetch(&reports, 1, __ATOMIC_SEQ_CST);
}

static void test_meetprobe(const char *dir) {
  void *h = open_library(dir, "libmeetprobe.so");
  BIND(h, set_audio_state_callback);
  BIND(h, start_audio_monitor);
  BIND(h, stop_audio_monitor);
  BIND(h, check_permission);

  /* No audio system here: the monitor starts, watches no device and reports nothing. */
  p_set_audio_state_callback(on_audio_state);
  p_start_audio_monitor();
  p_start_audio_monitor();
  p_stop_audio_monitor();
  p_stop_audio_monitor();
  p_set_audio_state_callback(NULL);
  sleep_ms(50);
  CHECK(__atomic_load_n(&reports, __ATOMIC_SEQ_CST) == 0);
  CHECK(!p_check_permission());
  dlclose(h);
}

/* ---------------------------------------------------------------------------------------- */

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <library folder>\n", argv[0]);
    return 2;
  }
  char tmp[] = "/tmp/zk-bridge-XXXXXX";
  if (mkdtemp(tmp) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  test_drivewatch(argv[1], tmp);
  test_calbridge(argv[1]);
  test_meetprobe(argv[1]);
  rmdir(tmp);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all bridge exports behaved\n");
  return 0;
}
