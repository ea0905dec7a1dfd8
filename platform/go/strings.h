// String helpers with the behaviour of their namesakes in Go's strings package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace go {

// Go's strings.Split: the pieces of `s` around every `sep` (one piece when it never occurs; an
// empty `s` gives one empty piece). `sep` must not be empty.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// Go's strings.TrimSpace, for ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

}  // namespace go
