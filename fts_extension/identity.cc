// The build's identity texts. The values are fixed when the build is configured (see
// CMakeLists.txt): they change whenever anything that shapes the token stream changes.
#include "zelkor_runeseg/runeseg.h"
#include "runeseg_identity.h"

extern "C" const char* zelkor_runeseg_algorithm(void) { return ZELKOR_RUNESEG_ALGORITHM; }

extern "C" const char* zelkor_runeseg_default_dictionary(void) { return ZELKOR_RUNESEG_DEFAULT_DICTIONARY; }

extern "C" const char* zelkor_runeseg_fingerprint(void) {
  return ZELKOR_RUNESEG_FINGERPRINT_HEAD ZELKOR_RUNESEG_DEFAULT_DICTIONARY ";dependencies=" ZELKOR_RUNESEG_DEPENDENCIES;
}
