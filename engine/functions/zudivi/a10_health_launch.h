// The speech service's health journals are rearmed before each of its launches (supervised
// start and precompile alike); these find the cleanup's inputs in the launch's argument vector.
#pragma once

#include <string>
#include <vector>

#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

// Acts only when the program's file name is exactly "vorn_a10" and `args` is not empty: the
// configuration file is args[0], the data-dir value the item after the last "--data-dir"
// among args[1..]. The cleanup's error is returned unchanged.
go::Error CleanA10HealthBeforeLaunch(const go::Context& ctx, const std::string& program_path,
                                     const std::vector<std::string>& args);

// Runs the cleanup and logs how many journals were rearmed, naming `phase`.
go::Error CleanA10Health(const go::Context& ctx, const std::string& config_file, const std::string& data_dir_value,
                         const std::string& phase);

}  // namespace engine::zudivi
