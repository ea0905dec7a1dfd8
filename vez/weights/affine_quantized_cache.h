// The read-only view of one ".vez" weight cache (layout in affine_cache_format.h): the file is
// memory-mapped once and every array is made over the mapped bytes without copying. Arrays keep
// the mapping alive, so they stay valid after the cache object is gone.
//
// Opening validates the header and the whole metadata document; nothing else of the file is
// read. A missing name is never an error here: the loads return an empty optional and the
// callers decide. After construction the cache never changes and its const members may be
// called from several threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mlx::core {
class array;
}

namespace vez::weights {

struct AffineQuantizedMatrix;

class AffineQuantizedCache {
 public:
  // Opens, maps and validates `path`; throws std::runtime_error ("Failed to open affine cache
  // file: <path>", "Unsupported affine cache magic: <path>", a metadata message, ...) and keeps
  // nothing open on failure. With `eager_eval` every array is evaluated as it is made.
  AffineQuantizedCache(std::filesystem::path path, bool eager_eval);
  ~AffineQuantizedCache();
  AffineQuantizedCache(AffineQuantizedCache&&) noexcept;
  AffineQuantizedCache& operator=(AffineQuantizedCache&&) noexcept;
  AffineQuantizedCache(const AffineQuantizedCache&) = delete;
  AffineQuantizedCache& operator=(const AffineQuantizedCache&) = delete;

  const std::filesystem::path& path() const;

  // Entry names of each section in byte order; the views live as long as the cache.
  std::vector<std::string_view> affine_tensor_names() const;
  std::vector<std::string_view> dense_tensor_names() const;
  std::vector<std::string_view> text_blob_names() const;

  bool ContainsAffine(std::string_view name) const;
  bool ContainsDense(std::string_view name) const;
  bool ContainsTextBlob(std::string_view name) const;

  // Arrays over the mapping. A dimension above 2147483647 fails with "Affine cache shape
  // dimension is out of MLX range"; a failed load leaves the cache usable.
  std::optional<AffineQuantizedMatrix> LoadMatrix(std::string_view name) const;
  std::optional<mlx::core::array> LoadDenseArray(std::string_view name) const;
  // A copy of the text.
  std::optional<std::string> LoadTextBlob(std::string_view name) const;

  // The parsed state; defined in affine_quantized_cache_impl.h for the library's own sources.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vez::weights
