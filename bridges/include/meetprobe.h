/* libmeetprobe: meeting detection for the desktop host. The monitor watches whether the default
 * audio output device is running in any process and reports every observed state through the
 * registered callback (true ACTIVE, false INACTIVE), on a thread of a shared queue, never on the
 * caller's thread. */
#ifndef ZELKOR_BRIDGES_MEETPROBE_H_
#define ZELKOR_BRIDGES_MEETPROBE_H_

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*AudioStateCallback)(bool active);

/* Replaces the registered callback; null unregisters. */
void set_audio_state_callback(AudioStateCallback callback);
void start_audio_monitor(void);
void stop_audio_monitor(void);
/* Whether the process already may capture the screen; never prompts. */
bool check_permission(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELKOR_BRIDGES_MEETPROBE_H_ */
