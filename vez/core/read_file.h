// Reading a whole file into memory: configuration, tokenizer and index files are read in one go
// and then parsed.
#pragma once

#include <filesystem>
#include <string>

namespace vez::core {

// The file's bytes; std::runtime_error "Failed to open file: " + path when it cannot be opened.
std::string ReadWholeFile(const std::filesystem::path& path);

}  // namespace vez::core
