#include "norvik/logfilter/filtered_writer.h"

namespace norvik::logfilter {

FilteredWriter::FilteredWriter(Writer* next, std::string_view level) : next_(next), min_level_(ParseLevel(level)) {}

WriteResult FilteredWriter::Write(std::string_view data) {
  if (ClassifyMessage(data) < min_level_) return {data.size(), nullptr};
  return next_->Write(data);
}

}  // namespace norvik::logfilter
