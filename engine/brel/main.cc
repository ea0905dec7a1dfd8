// The engine `brel`.
#include "engine/brel/hooks.h"
#include "engine/brel/start.h"
#include "engine/lib/middleware/metrics/metrics.h"

int main(int argc, char** argv) {
  engine::brel::GlobalHooks().start_local_metrics = engine::middleware::metrics::StartLocalMetrics;
  return engine::brel::Main(argc, argv);
}
