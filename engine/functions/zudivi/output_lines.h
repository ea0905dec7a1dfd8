// Reading a child's output stream line by line. A child writes into a pipe of fixed size: if
// the engine stopped reading, the child would block on its next write and hang, so the reader
// keeps draining the stream to its end whatever happens to a line.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace engine::zudivi {

// The longest line delivered (10 MiB); the buffer starts at 1 KiB and grows up to it.
inline constexpr size_t kMaxOutputLine = 10 * 1024 * 1024;

// Reads `fd` until end of stream, calling `on_line` for every line without its line end (a
// last line without one is delivered too). A line longer than `max_line` is not delivered:
// `on_error` is called with "token too long", the line is dropped up to its end, and reading
// goes on with the next line. A read failure calls `on_error` with its text and ends the
// reading. Does not close `fd`.
void ReadLines(int fd, size_t max_line, const std::function<void(std::string_view)>& on_line,
               const std::function<void(std::string_view)>& on_error);

}  // namespace engine::zudivi
