// Model and configuration files that may be stored scrambled: a scrambled file ends with the
// 22-byte trailer "zelkor_model_header_v0" and every byte before it is XOR-ed with one fixed
// byte. Any other file is plain. Readers accept both, so packages may ship either form.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

#include "go/context.h"
#include "go/error.h"

namespace engine::utils {

inline constexpr std::string_view kScrambleTrailer = "zelkor_model_header_v0";

// The file's content, unscrambled when it carries the trailer. A read failure is logged
// ("failed to open %s: %+v") and returned.
go::Error ReadEncryptedFile(const go::Context& ctx, const std::string& path, std::string* content);

// ReadEncryptedFile, then one YAML document. A decode failure is logged
// ("failed to unmarshal yaml %s: %+v") and returned.
go::Error ReadEncryptedYamlFile(const go::Context& ctx, const std::string& path, YAML::Node* node);

// The scrambled form of `plain` (content XOR-ed, trailer appended): what packaging writes.
std::string Scramble(std::string_view plain);
// The plain form of `data`: unscrambled without the trailer when it ends with it, else as is.
std::string Unscramble(std::string_view data);

}  // namespace engine::utils
