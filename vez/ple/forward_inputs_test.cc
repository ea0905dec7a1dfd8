// The thread-local stack of forward inputs: nesting on one thread, invisibility to others.
#include <gtest/gtest.h>

#include <thread>

#include "mlx/mlx.h"
#include "vez/ple/forward_inputs.h"

namespace vez::ple {
namespace {
namespace mx = mlx::core;

int64_t FirstId(const RudevEzuForwardInputs* inputs) { return inputs->token_ids->item<int64_t>(); }

TEST(RudevEzuForwardInputsTest, ScopesNestPerThreadAndStayInvisibleToOthers) {
  EXPECT_EQ(CurrentRudevEzuForwardInputs(), nullptr);
  {
    ScopedRudevEzuForwardInputs outer({mx::array({7}, mx::int64), std::nullopt});
    EXPECT_EQ(FirstId(CurrentRudevEzuForwardInputs()), 7);
    {
      ScopedRudevEzuForwardInputs inner({mx::array({9}, mx::int32), mx::array({true})});
      EXPECT_EQ(FirstId(CurrentRudevEzuForwardInputs()), 9);
      EXPECT_TRUE(CurrentRudevEzuForwardInputs()->multimodal_mask.has_value());
      // Another thread sees nothing, and its own scope leaves ours alone.
      std::thread other([] {
        EXPECT_EQ(CurrentRudevEzuForwardInputs(), nullptr);
        ScopedRudevEzuForwardInputs own({mx::array({3}, mx::int64), std::nullopt});
        EXPECT_EQ(FirstId(CurrentRudevEzuForwardInputs()), 3);
      });
      other.join();
      EXPECT_EQ(FirstId(CurrentRudevEzuForwardInputs()), 9);
    }
    EXPECT_EQ(FirstId(CurrentRudevEzuForwardInputs()), 7);
    EXPECT_FALSE(CurrentRudevEzuForwardInputs()->multimodal_mask.has_value());
  }
  EXPECT_EQ(CurrentRudevEzuForwardInputs(), nullptr);
}

}  // namespace
}  // namespace vez::ple
