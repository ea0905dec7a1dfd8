// Go's strings.Split: the pieces of `s` around every `sep` (one piece when it never occurs; an
// empty `s` gives one empty piece). `sep` must not be empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace go {

std::vector<std::string> Split(std::string_view s, std::string_view sep);

}  // namespace go
