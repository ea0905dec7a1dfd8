// The engine's own predefined error values (voice enrolment); the shared code space and the
// error value itself are in zrpc/errors.
#pragma once

#include "zrpc/errors/errors.h"

namespace engine::errors {

const go::Error& ErrVoiceExceedsPersonBounds();     // 100000
const go::Error& ErrVoiceMayBelongToOtherPerson();  // 100001
const go::Error& ErrVoiceNotExist();                // 100002
const go::Error& ErrVoiceTooSimilar();              // 100003

}  // namespace engine::errors
