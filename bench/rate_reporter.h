// A console reporter that also remembers each run's items per second, so that a benchmark can
// print the ratio of a measured case to its anchor from the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  // Items per second by run name ("BM_X/real_time" for runs timed in real time).
  std::map<std::string, double> rates;
};
