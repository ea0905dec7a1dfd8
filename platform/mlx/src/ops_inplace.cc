// In-place forms of update operations, for callers that hand over the only reference to the
// array they update. Arrays stay immutable to everyone else: a source that any other handle or
// view can still see, or whose buffer is external (a read-only mapping), is copied as usual.
#include "kernels.h"
#include "mlx/ops.h"

namespace mlx::core {

bool array::is_donatable() const {
  return d_.use_count() == 1 && d_->buffer.use_count() == 1 && !d_->buffer->external() && d_->offset == 0 &&
         d_->flags.row_contiguous && d_->data_size == d_->size;
}

array slice_update(array&& src, const array& update, Shape start, Shape stop, StreamOrDevice s) {
  if (!src.is_donatable()) return slice_update(static_cast<const array&>(src), update, std::move(start), std::move(stop), s);
  // Checked on a view first, so a failed update leaves the caller's array untouched.
  const array view = slice(src, std::move(start), std::move(stop), s);
  if (broadcast_shapes(update.shape(), view.shape()) != view.shape()) {
    throw std::invalid_argument("[slice_update] Update of shape " + detail::shape_to_string(update.shape()) +
                                " does not fit the slice of shape " + detail::shape_to_string(view.shape()) + ".");
  }
  array out = std::move(src);
  detail::copy_general(update, view.shape(), detail::broadcast_strides(update, view.shape()), update.offset(), out,
                       view.strides(), view.offset());
  return out;
}

}  // namespace mlx::core
