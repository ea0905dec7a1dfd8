#include "engine/functions/zudivi/output_lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace engine::zudivi {

void ReadLines(int fd, size_t max_line, const std::function<void(std::string_view)>& on_line,
               const std::function<void(std::string_view)>& on_error) {
  std::string pending;
  pending.reserve(1024);
  bool skipping = false;  // inside an over-long line: dropped up to its line end
  char buf[64 * 1024];
  const auto deliver = [&] {
    std::string_view line(pending);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
    pending.clear();
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      on_error(std::strerror(errno));
      return;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (skipping) {
        if (nl == std::string_view::npos) break;
        skipping = false;
        chunk.remove_prefix(nl + 1);
        continue;
      }
      const size_t take = nl == std::string_view::npos ? chunk.size() : nl;
      if (pending.size() + take > max_line) {
        // Too long to deliver: say so, drop it, and go on reading so the child never blocks.
        on_error("token too long");
        pending = std::string();
        skipping = nl == std::string_view::npos;
        chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
        continue;
      }
      pending.append(chunk.substr(0, take));
      if (nl == std::string_view::npos) break;
      deliver();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!skipping && !pending.empty()) deliver();
}

}  // namespace engine::zudivi
