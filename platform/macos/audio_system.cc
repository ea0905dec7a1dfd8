#include "platform/macos/audio_system.h"

namespace zelkor::macos {
namespace {

// The status of a call on an object that does not exist.
constexpr int32_t kBadObject = static_cast<int32_t>(FourCharCode("!obj"));

class AbsentAudioSystem : public AudioSystem {
 public:
  int32_t AddPropertyListener(uint32_t, const AudioPropertyAddress&, DispatchQueue*, const AudioListener&) override {
    return kBadObject;
  }
  int32_t RemovePropertyListener(uint32_t, const AudioPropertyAddress&, DispatchQueue*, const AudioListener&) override {
    return kBadObject;
  }
  int32_t GetPropertyUInt32(uint32_t, const AudioPropertyAddress&, uint32_t*) override { return kBadObject; }
};

}  // namespace

AudioSystem& AudioSystem::Absent() {
  static AudioSystem* system = new AbsentAudioSystem();
  return *system;
}

bool ScreenCapturePreflight() { return false; }

}  // namespace zelkor::macos
