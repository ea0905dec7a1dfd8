// The query record of the playback and transcript link routes: the ticket that authorises the
// request and the optional range the link was issued for. Read from the request URI's query
// string before the route's handler runs; a bad query is rejected with status 400 and nothing
// else happens (no state changes, no ticket is consumed).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelkor::mcp::links {

// A rejected query: HTTP status 400 with a plain-text body beginning "Failed to deserialize
// query string: ".
class QueryRejection : public std::runtime_error {
 public:
  explicit QueryRejection(const std::string& reason)
      : std::runtime_error("Failed to deserialize query string: " + reason) {}
  int status() const { return 400; }
  std::string body() const { return what(); }
};

struct LinkQuery {
  std::string ticket;  // may be empty
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;

  // Decodes the query component of `uri` as application/x-www-form-urlencoded data. `ticket`
  // is required; `start` and `end` must be decimal signed 64-bit integers; none of the three
  // may repeat; other names are ignored. Throws QueryRejection.
  static LinkQuery FromRequestUri(std::string_view uri);
};

}  // namespace zelkor::mcp::links
