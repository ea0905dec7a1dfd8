// How every unit of the face library reports a failure: one error line through the service's
// log sink, "FAILED TO CALL <expression> with error: <code>", carrying the unit's source file,
// function and line. Code -4 (passed up from a lower layer, end of stream for the media reader)
// is never reported.
#pragma once

namespace tamsel {

inline constexpr int kTamselOk = 0;
inline constexpr int kTamselErrNull = -1;       // a required pointer is null, or nothing to work on
inline constexpr int kTamselErrNoMemory = -2;   // allocation failed, or no private implementation
inline constexpr int kTamselErrPassedUp = -4;   // a lower layer's code, passed up unlogged
inline constexpr int kTamselErrNoReader = -5;   // the frame extractor has no open reader
inline constexpr int kTamselErrContract = -7;   // a model breaks the contract its loader checks

// Writes the failure line (cut to 2048 bytes) at error level unless code is -4.
void logFailure(const char* file, const char* function, int line, const char* expression, int code);
// Writes a printf-style message (cut to 2048 bytes) at error level.
void logError(const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The same at a given level: 1 informational (standard output), 2 warning, 3 error.
void logMessage(int level, const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace tamsel

#define TAMSEL_LOG_FAILURE(expression_text, code) \
  ::tamsel::logFailure(__FILE__, __func__, __LINE__, (expression_text), (code))

#define TAMSEL_LOG_ERROR(...) ::tamsel::logError(__FILE__, __func__, __LINE__, __VA_ARGS__)
#define TAMSEL_LOG_WARN(...) ::tamsel::logMessage(2, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define TAMSEL_LOG_INFO(...) ::tamsel::logMessage(1, __FILE__, __func__, __LINE__, __VA_ARGS__)

// Returns `code` from the calling function, after logging the condition's own text, when the
// condition does not hold.
#define TAMSEL_CHECK(condition, code)            \
  do {                                           \
    if (!(condition)) {                          \
      TAMSEL_LOG_FAILURE(#condition, (code));    \
      return (code);                             \
    }                                            \
  } while (0)
