#include "engine/errors/errors.h"

namespace engine::errors {

const go::Error& ErrVoiceExceedsPersonBounds() {
  static const go::Error err =
      zrpc::errors::New(100000, "this voice exceeds the maximum bounds of the selected person");
  return err;
}

const go::Error& ErrVoiceMayBelongToOtherPerson() {
  static const go::Error err = zrpc::errors::New(100001, "this voice may be belong to the other person");
  return err;
}

const go::Error& ErrVoiceNotExist() {
  static const go::Error err = zrpc::errors::New(100002, "this Voice is already not exist");
  return err;
}

const go::Error& ErrVoiceTooSimilar() {
  static const go::Error err =
      zrpc::errors::New(100003, "this Voice is too similar to the exists voices of the person");
  return err;
}

}  // namespace engine::errors
