// The public resource picture of a "status" request: one row per task and group task of the
// active registry, each with its base task, its memory beyond that base ("estimatedDeltaMiB"),
// whether it is loaded and how many of its requests run, built from what the services reported
// and from memory figures remembered across calls (so a task whose model is unloaded still shows
// what loading it would cost).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace b_service {

// `results`: target name -> that target's status reply.
nlohmann::json aggregate_public_resource_from_results(const nlohmann::json& results);
// Clamped at 0, rounded half away from zero to one decimal.
double to_tenth(double value);

}  // namespace b_service
