// The optional profiling endpoint: an HTTP server on a loopback address with the routes under
// "/debug/pprof/". The process's command line is served; profiles that have no equivalent in
// this runtime answer 501 with a plain "not supported" text.
#pragma once

#include <memory>
#include <string>

#include "go/context.h"
#include "go/error.h"

namespace engine::brel {

class PprofServer {
 public:
  virtual ~PprofServer() = default;
  // The address as bound ("127.0.0.1:6060").
  virtual std::string address() const = 0;
  virtual void Close() = 0;
};

// No endpoint (and no error) for an empty address. Negative rates fail with 1000 "pprof sampling
// rates must be non-negative"; an address that is not a loopback one fails with 1000 (the
// endpoint would otherwise expose the process to the network).
go::Error StartPprof(const go::Context& ctx, const std::string& address, int64_t block_rate, int64_t mutex_fraction,
                     std::unique_ptr<PprofServer>* out);

}  // namespace engine::brel
