// Go-style command-line parsing.
#include "go/flag.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct Flags {
  go::FlagSet set{"prog"};
  std::string* host = set.String("host", "localhost:20007", "host address");
  bool* debug = set.Bool("debug", false, "debug mode");
  int64_t* n = set.Int64("n", 1, "count");
  go::Duration* wait = set.DurationVar("wait", 30s, "wait");
  std::string out;
  Flags() {
    set.SetOutput([this](std::string_view s) { out += s; });
  }
};

TEST(GoFlag, OneOrTwoDashesWithOrWithoutEquals) {
  for (auto args : std::vector<std::vector<std::string>>{{"--host=x.sock"}, {"-host", "x.sock"}, {"-host=x.sock"}, {"--host", "x.sock"}}) {
    Flags f;
    EXPECT_FALSE(f.set.Parse(args));
    EXPECT_EQ(*f.host, "x.sock");
    EXPECT_TRUE(f.set.Visited("host"));
  }
}

TEST(GoFlag, BooleanNeverTakesTheNextArgument) {
  Flags f;
  EXPECT_FALSE(f.set.Parse({"--debug", "false", "-n", "5"}));
  EXPECT_TRUE(*f.debug);
  EXPECT_EQ(*f.n, 1);  // parsing ended at "false"
  EXPECT_EQ(f.set.Args(), (std::vector<std::string>{"false", "-n", "5"}));
  Flags g;
  EXPECT_FALSE(g.set.Parse({"-debug=false", "--", "-n", "5"}));
  EXPECT_FALSE(*g.debug);
  EXPECT_EQ(g.set.Args().size(), 2u);
}

TEST(GoFlag, IntegersAndDurations) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {{"0x1F", 31}, {"0o17", 15}, {"017", 15}, {"0b101", 5}, {"-42", -42}, {"+7", 7}, {"1_000", 1000}, {"0", 0}};
  for (const auto& c : cases) {
    Flags f;
    EXPECT_FALSE(f.set.Parse({"-n", c.text})) << c.text;
    EXPECT_EQ(*f.n, c.value) << c.text;
  }
  Flags f;
  EXPECT_FALSE(f.set.Parse({"-wait", "1.5h"}));
  EXPECT_EQ(*f.wait, 90min);
}

TEST(GoFlag, ErrorsNameTheValueAndFlag) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--verbose"}, "flag provided but not defined: -verbose"},
      {{"-n", "1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-n", "08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-wait", "5"}, "invalid value \"5\" for flag -wait: parse error"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-host"}, "flag needs an argument: -host"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Flags f;
    go::Error err = f.set.Parse(c.args);
    EXPECT_EQ(err.Text(), c.message);
    EXPECT_EQ(f.out.substr(0, f.out.find('\n')), c.message);
    EXPECT_NE(f.out.find("Usage of prog:"), std::string::npos);
  }
}

TEST(GoFlag, HelpAndUsage) {
  Flags f;
  EXPECT_EQ(f.set.Parse({"-h"}), go::ErrHelp());
  EXPECT_EQ(f.out,
            "Usage of prog:\n"
            "  -debug\n    \tdebug mode\n"
            "  -host string\n    \thost address (default \"localhost:20007\")\n"
            "  -n int\n    \tcount (default 1)\n"
            "  -wait duration\n    \twait (default 30s)\n");
  Flags g;
  EXPECT_EQ(g.set.Parse({"--help"}), go::ErrHelp());
}

}  // namespace
