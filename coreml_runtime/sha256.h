// Incremental SHA-256 with the length-framed fields that generations and content fingerprints
// are built from: a field is its decimal byte length, ":" and its bytes, so "abc" feeds "3:abc"
// and no two different field sequences feed the same bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace coreml_runtime {

class FramedSha256 {
 public:
  FramedSha256();
  ~FramedSha256();
  FramedSha256(const FramedSha256&) = delete;
  FramedSha256& operator=(const FramedSha256&) = delete;

  // Feeds bytes as they are.
  void raw(const void* data, size_t size);
  // Feeds one framed field.
  void field(std::string_view text);
  // Ends the computation: 64 lowercase hexadecimal digits.
  std::string finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace coreml_runtime
