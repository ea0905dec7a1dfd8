// The GPU switch read from the environment at start-up: the same cases run with and without
// ZELKOR_MLX_NO_GPU=1 (registered through zelkor_add_mlx_test).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mlx/mlx.h"

namespace mx = mlx::core;

namespace {

bool GpuSwitchedOff() {
  const char* v = std::getenv("ZELKOR_MLX_NO_GPU");
  return v && *v && std::string(v) != "0";
}

TEST(DeviceSwitch, EnvironmentDecidesWhetherAGpuIsReported) {
  const bool gpu = !GpuSwitchedOff();
  EXPECT_EQ(mx::is_available(mx::Device::gpu), gpu);
  EXPECT_EQ(mx::gpu::is_available(), gpu);
  EXPECT_EQ(mx::default_device(), gpu ? mx::Device(mx::Device::gpu) : mx::Device(mx::Device::cpu));
  EXPECT_TRUE(mx::is_available(mx::Device::cpu));
  // Work runs the same either way.
  EXPECT_EQ(mx::sum(mx::arange(10)).item<int>(), 45);
}

}  // namespace
