/* libcalbridge: calendar events for the desktop host.
 *
 * Every editing call answers with one JSON reply ({"ok": ..., ...}) written into the library's
 * own buffer and returns a pointer to it: the caller copies it before the next editing call,
 * which overwrites it, and never frees it. Editing calls are made from one thread at a time.
 * Times are milliseconds since 1970 (UTC); the alarm offset is in seconds relative to the start
 * (negative is before it), 0 for none. A null or non-UTF-8 text counts as the empty text. */
#ifndef ZELKOR_BRIDGES_CALBRIDGE_H_
#define ZELKOR_BRIDGES_CALBRIDGE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 not determined, 1 restricted, 2 denied, 3 full access, 4 write only. */
int64_t calendar_authorization_status(void);
/* Starts a request for full access; its outcome shows only in calendar_authorization_status. */
void calendar_request_access(void);
const char *calendar_add_event(const char *title, const char *notes, double startMs, double endMs,
                               int alarmOffsetSeconds, const char *url);
const char *calendar_update_event(const char *eventID, const char *title, const char *notes, double startMs,
                                  double endMs, int alarmOffsetSeconds, const char *url);
const char *calendar_remove_event(const char *eventID);

#ifdef __cplusplus
}
#endif

#endif /* ZELKOR_BRIDGES_CALBRIDGE_H_ */
