// The home folder of the effective user, from the password database (never from $HOME), the
// way per-user folders are located. Tests set ZELKOR_TEST_HOME: when it is set and not empty it
// is the answer, so a test and every child process it starts write under a temporary home.
#pragma once

#include <optional>
#include <string>

namespace zelkor::macos {

// The entry of the effective user id, read with the re-entrant lookup into a buffer of 16 KiB
// that doubles while the lookup reports it too small, up to 1 MiB. nullopt when the lookup
// fails, finds no entry, or the entry has no or an empty home folder.
std::optional<std::string> EffectiveUserHome();

}  // namespace zelkor::macos
