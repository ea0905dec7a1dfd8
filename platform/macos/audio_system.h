// The audio hardware objects the meeting-audio monitor watches: properties read as 4-byte values
// and listeners that run on a dispatch queue when a property changes. Status codes are 0 for
// success, anything else for failure.
//
// This system has no audio hardware layer: no object can be listened to or read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace zelkor::macos {

class DispatchQueue;

// Four-character codes are stored with the first character in the most significant byte.
constexpr uint32_t FourCharCode(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

struct AudioPropertyAddress {
  uint32_t selector;
  uint32_t scope;
  uint32_t element;
  bool operator==(const AudioPropertyAddress&) const = default;
};

inline constexpr uint32_t kAudioSystemObject = 1;
inline constexpr AudioPropertyAddress kDefaultOutputDeviceAddress{FourCharCode("dOut"), FourCharCode("glob"), 0};
inline constexpr AudioPropertyAddress kDeviceIsRunningSomewhereAddress{FourCharCode("gone"), FourCharCode("glob"), 0};

// A listener is identified by its pointer: removing needs the same one that was added.
using AudioListener = std::shared_ptr<const std::function<void()>>;

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  virtual int32_t AddPropertyListener(uint32_t object, const AudioPropertyAddress& address, DispatchQueue* queue,
                                      const AudioListener& listener) = 0;
  virtual int32_t RemovePropertyListener(uint32_t object, const AudioPropertyAddress& address, DispatchQueue* queue,
                                         const AudioListener& listener) = 0;
  virtual int32_t GetPropertyUInt32(uint32_t object, const AudioPropertyAddress& address, uint32_t* value) = 0;

  // This system's (never destroyed).
  static AudioSystem& Absent();
};

// Whether the process may already capture the screen; never prompts. False here: there is no
// screen-capture permission to hold.
bool ScreenCapturePreflight();

}  // namespace zelkor::macos
