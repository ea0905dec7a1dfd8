// Error values: identity of sentinels, cause chains, codes and typed lookup.
#include "go/error.h"

#include <gtest/gtest.h>

#include "go/context.h"
#include "go/format.h"

namespace {

class TaskError : public go::ErrorValue {
 public:
  explicit TaskError(std::string m) : message(std::move(m)) {}
  std::string Text() const override { return "task: " + message; }
  std::string message;
};

TEST(GoError, NilPrintsAsGoDoes) {
  go::Error err;
  EXPECT_FALSE(err);
  EXPECT_EQ(err.Text(), "<nil>");
  EXPECT_EQ(go::Sprintf("%v", err), "<nil>");
  EXPECT_TRUE(go::Is(err, go::Error()));
  EXPECT_FALSE(go::Is(err, go::Canceled()));
}

TEST(GoError, SentinelsCompareByIdentityNotText) {
  go::Error a = go::New("boom");
  go::Error b = go::New("boom");
  EXPECT_TRUE(go::Is(a, a));
  EXPECT_FALSE(go::Is(a, b));
}

TEST(GoError, WrappingKeepsTheChainAndComposesText) {
  go::Error root = go::WithCode(1200, "invalid data");
  go::Error wrapped = go::Wrap(root, "load store");
  go::Error outer = go::Errorf("start: %w", wrapped);
  EXPECT_EQ(outer.Text(), "start: load store: invalid data");
  EXPECT_TRUE(go::Is(outer, root));
  EXPECT_EQ(outer.Code(), 1200);
  EXPECT_EQ(outer.Unwrap(), wrapped);
  EXPECT_EQ(go::WrapWithCode(go::New("x"), 7).Text(), "x");
  EXPECT_EQ(go::WrapWithCode(go::New("x"), 7).Code(), 7);
}

TEST(GoError, AsFindsATypedValueAnywhereInTheChain) {
  go::Error task(std::make_shared<TaskError>("busy"));
  go::Error outer = go::Wrap(go::Wrap(task, "inner"), "outer");
  const TaskError* found = go::As<TaskError>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->message, "busy");
  EXPECT_EQ(go::As<TaskError>(go::New("x")), nullptr);
  EXPECT_EQ(go::As<TaskError>(go::Error()), nullptr);
}

TEST(GoError, JoinLooksIntoEveryMember) {
  go::Error a = go::New("a");
  go::Error b(std::make_shared<TaskError>("b"));
  go::Error joined = go::Join({a, go::Error(), b});
  EXPECT_EQ(joined.Text(), "a\ntask: b");
  EXPECT_TRUE(go::Is(joined, a));
  EXPECT_NE(go::As<TaskError>(joined), nullptr);
  EXPECT_FALSE(go::Join({go::Error(), go::Error()}));
}

TEST(GoError, ErrorfWithoutErrorArgumentHasNoCause) {
  go::Error e = go::Errorf("invalid value %q for flag -%s", "x y", "port");
  EXPECT_EQ(e.Text(), "invalid value \"x y\" for flag -port");
  EXPECT_FALSE(e.Unwrap());
}

}  // namespace
