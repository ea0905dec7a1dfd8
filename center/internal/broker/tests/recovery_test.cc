// The start-up recovery gate through its states in automatic and manual mode, and the
// dispatcher's block on a paused runtime.
#include <gtest/gtest.h>

#include "center/internal/broker/dispatcher.h"
#include "center/internal/broker/recovery.h"
#include "center/internal/dag/tests/engine_fixture.h"

namespace norvik::broker {
namespace {

class RecoveryGateTest : public ::testing::Test {
 protected:
  void SetUp() override { SetRecoveryState({}); }
  void TearDown() override { SetRecoveryState({}); }
  static void ExpectState(bool manual, bool started, bool reconciled, bool recovered) {
    RecoveryState s = RecoverySnapshot();
    EXPECT_EQ(s.Manual, manual);
    EXPECT_EQ(s.Started, started);
    EXPECT_EQ(s.Reconciled, reconciled);
    EXPECT_EQ(s.Recovered, recovered);
  }
};

TEST_F(RecoveryGateTest, AutomaticModeOpensOnSuccessAndRunsAfterFailure) {
  EXPECT_FALSE(RecoveryHoldsDispatch());
  EXPECT_FALSE(OpenRecoveryDispatch());
  ASSERT_TRUE(BeginRecovery());
  EXPECT_FALSE(BeginRecovery());  // one at a time
  EXPECT_TRUE(RecoveryHoldsDispatch());
  EXPECT_FALSE(OpenRecoveryDispatch());
  EXPECT_TRUE(FinishRecovery(true));
  ExpectState(false, false, true, true);
  EXPECT_FALSE(RecoveryHoldsDispatch());

  ASSERT_TRUE(BeginRecovery());
  ExpectState(false, true, false, false);
  EXPECT_FALSE(FinishRecovery(false));
  ExpectState(false, false, false, false);
  EXPECT_FALSE(RecoveryHoldsDispatch());  // a failed automatic recovery does not hold dispatch
  EXPECT_FALSE(OpenRecoveryDispatch());
}

TEST_F(RecoveryGateTest, ManualModeHoldsUntilOpenedOnceAfterSuccess) {
  SetRecoveryState({.Manual = true});
  EXPECT_TRUE(ManualRecoveryPending());
  EXPECT_TRUE(RecoveryHoldsDispatch());
  EXPECT_FALSE(OpenRecoveryDispatch());  // before any recovery

  ASSERT_TRUE(BeginRecovery());
  EXPECT_FALSE(OpenRecoveryDispatch());  // during one
  EXPECT_FALSE(FinishRecovery(false));
  EXPECT_FALSE(OpenRecoveryDispatch());  // after a failed one
  EXPECT_TRUE(RecoveryHoldsDispatch());

  ASSERT_TRUE(BeginRecovery());
  EXPECT_FALSE(FinishRecovery(true));
  ExpectState(true, false, true, false);
  EXPECT_TRUE(RecoveryHoldsDispatch());
  EXPECT_TRUE(OpenRecoveryDispatch());
  EXPECT_FALSE(OpenRecoveryDispatch());
  ExpectState(true, false, true, true);
  EXPECT_FALSE(ManualRecoveryPending());
  EXPECT_FALSE(RecoveryHoldsDispatch());

  // A new recovery after release holds dispatch again until it succeeds and is opened anew.
  ASSERT_TRUE(BeginRecovery());
  ExpectState(true, true, false, false);
  EXPECT_TRUE(RecoveryHoldsDispatch());
  EXPECT_FALSE(FinishRecovery(true));
  EXPECT_TRUE(RecoveryHoldsDispatch());
  EXPECT_TRUE(OpenRecoveryDispatch());
  EXPECT_FALSE(RecoveryHoldsDispatch());
}

class DispatchBlockedTest : public dag::EngineTest {};

TEST_F(DispatchBlockedTest, PausedRuntimeBlocksEvenWithTheGateOpen) {
  SetRecoveryState({});
  Dispatcher d(engine_.get(), store_.get(), "");
  EXPECT_FALSE(d.DispatchBlocked());
  d.SetRuntimePaused(true);
  EXPECT_FALSE(RecoveryHoldsDispatch());
  EXPECT_TRUE(d.DispatchBlocked());
  d.SetRuntimePaused(false);
  EXPECT_FALSE(d.DispatchBlocked());
}

}  // namespace
}  // namespace norvik::broker
