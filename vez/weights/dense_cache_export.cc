// ExportDenseCache: dense tensors given as raw bytes, written without conversion.
#include <set>
#include <stdexcept>

#include "vez/core/tensor_desc.h"
#include "vez/weights/affine_cache_export.h"
#include "vez/weights/affine_cache_writer.h"

namespace vez::weights {

AffineQuantizedCacheExportSummary ExportDenseCache(const std::vector<DenseCacheTensor>& tensors,
                                                   const std::filesystem::path& output,
                                                   const std::vector<AffineQuantizedCacheTextBlob>& text_blobs,
                                                   bool overwrite) {
  // A failed placeholder write leaves the stream failed; the next checked write reports it.
  AffineCacheWriter writer(output, overwrite, /*check_reservation=*/false);
  std::set<std::string, std::less<>> seen;
  for (const DenseCacheTensor& tensor : tensors) {
    if (tensor.name.empty() || !seen.insert(tensor.name).second) {
      throw std::runtime_error("Duplicate or empty dense cache tensor: " + tensor.name);
    }
    std::string dtype = CacheDtypeName(tensor.dtype);
    uint64_t count = 1;
    bool overflow = false;
    for (int64_t extent : tensor.shape) {
      if (extent < 0) throw std::runtime_error("Affine cache shape dimension must be non-negative");
    }
    for (int64_t extent : tensor.shape) {
      if (extent == 0) {
        count = 0;
        overflow = false;
        break;
      }
      if (!overflow && __builtin_mul_overflow(count, static_cast<uint64_t>(extent), &count)) overflow = true;
    }
    uint64_t nbytes = 0;
    if (overflow || __builtin_mul_overflow(count, affine_cache::ByteWidth(dtype), &nbytes) ||
        nbytes != tensor.data.size()) {
      throw std::runtime_error("Dense cache tensor byte count mismatch: " + tensor.name);
    }
    writer.AddDense(tensor.name, writer.WriteRawBytes(tensor.data, tensor.shape, dtype, tensor.name));
  }
  return writer.Finish(text_blobs, "rudevezu", "rudevezu-direct");
}

}  // namespace vez::weights
