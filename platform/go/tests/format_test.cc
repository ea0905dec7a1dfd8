// Go's text forms: durations both ways, %q quoting and the printf verbs messages use.
#include "go/format.h"

#include <gtest/gtest.h>

#include "go/duration.h"

namespace {

using namespace std::chrono_literals;

TEST(GoDuration, FormatsAsGo) {
  struct Case {
    go::Duration d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {3600s + 500ms, "1h0m0.5s"},
      {-1500ms, "-1.5s"},
      {2200us, "2.2ms"},
      {go::Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(go::FormatDuration(c.d), c.text) << c.d.count();
}

TEST(GoDuration, ParsesAsGo) {
  struct Case {
    const char* text;
    go::Duration d;
  } cases[] = {
      {"0", 0ns},       {"5s", 5s},          {"1m30s", 90s},   {"1.5h", 90min}, {"-2ms", -2ms},
      {"+3us", 3us},    {"3\xc2\xb5s", 3us}, {".5s", 500ms},   {"1h2m3s4ms", 3723004ms},
      {"300ns", 300ns}, {"1.000000001s", 1000000001ns},
  };
  for (const auto& c : cases) {
    go::Duration d;
    go::Error err = go::ParseDuration(c.text, &d);
    EXPECT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(d, c.d) << c.text;
  }
}

TEST(GoDuration, RejectsWithGoTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {".s", "time: invalid duration \".s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : cases) {
    go::Duration d;
    EXPECT_EQ(go::ParseDuration(c.text, &d).Text(), c.error);
  }
}

TEST(GoFormat, QuoteEscapesLikeStrconv) {
  EXPECT_EQ(go::Quote("plain"), "\"plain\"");
  EXPECT_EQ(go::Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(go::Quote("\x01\x7f"), "\"\\x01\\x7f\"");
  EXPECT_EQ(go::Quote("caf\xc3\xa9 \xe4\xb8\xad"), "\"caf\xc3\xa9 \xe4\xb8\xad\"");
  EXPECT_EQ(go::Quote("\xff"), "\"\\xff\"");               // not UTF-8
  EXPECT_EQ(go::Quote("\xe2\x80\x8b"), "\"\\u200b\"");      // zero-width space is not printable
  EXPECT_EQ(go::Quote("\xc2\xa0"), "\"\\u00a0\"");          // no-break space neither
}

TEST(GoFormat, FloatsInShortestForm) {
  EXPECT_EQ(go::FormatFloat(1.5), "1.5");
  EXPECT_EQ(go::FormatFloat(0.1), "0.1");
  EXPECT_EQ(go::FormatFloat(123456), "123456");
  EXPECT_EQ(go::FormatFloat(1e6), "1e+06");
  EXPECT_EQ(go::FormatFloat(1234567), "1.234567e+06");
  EXPECT_EQ(go::FormatFloat(0.0001), "0.0001");
  EXPECT_EQ(go::FormatFloat(0.00001), "1e-05");
  EXPECT_EQ(go::FormatFloat(-2), "-2");
  EXPECT_EQ(go::FormatFloat(1.0 / 0.0), "+Inf");
}

struct Record {
  std::string GoFormat(bool plus) const { return plus ? "{Name:a Age:3}" : "{a 3}"; }
};

TEST(GoFormat, SprintfVerbs) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {go::Sprintf("code: %d, message: %s", 1000, "invalid argument"), "code: 1000, message: invalid argument"},
      {go::Sprintf("%v %v %v %v", 1, true, 2.5, "s"), "1 true 2.5 s"},
      {go::Sprintf("%q", "a b"), "\"a b\""},
      {go::Sprintf("%v", std::chrono::seconds(90)), "1m30s"},
      {go::Sprintf("%s", std::chrono::milliseconds(500)), "500ms"},
      {go::Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {go::Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {go::Sprintf("%.2f %e %g", 3.14159, 1234.5, 0.5), "3.14 1.234500e+03 0.5"},
      {go::Sprintf("%c %q", 'A', 'A'), "A 'A'"},
      {go::Sprintf("%.3s|%6s|%-6s|", "abcdef", "ab", "ab"), "abc|    ab|ab    |"},
      {go::Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {go::Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {go::Sprintf("%v|%+v", Record{}, Record{}), "{a 3}|{Name:a Age:3}"},
      {go::Sprintf("%v", nullptr), "<nil>"},
      {go::Sprintf("%T %T %T", 1, "s", 1.5), "int string float64"},
      {go::Sprintf("100%%"), "100%"},
      {go::Sprintf("%d", "x"), "%!d(string=x)"},
      {go::Sprintf("%s", 5), "%!s(int=5)"},
      {go::Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {go::Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {go::Sprintf("%v", go::New("broken")), "broken"},
      {go::Sprintf("%+d % d", 5, 5), "+5  5"},
      {go::Sprintf("%x", "hi"), "6869"},
      {go::Sprintf("%*d", 4, 7), "   7"},
      {go::Sprintf("%v", static_cast<uint64_t>(18446744073709551615ull)), "18446744073709551615"},
      {go::Sprintf("%d", INT64_MIN), "-9223372036854775808"},
      {go::Sprint("a", 1, 2, "b", true, go::New("e")), "a1 2btrue e"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace

#include "go/strings.h"

namespace {

TEST(GoStrings, SplitKeepsEmptyPieces) {
  EXPECT_EQ(go::Split("a:1:2", ":"), (std::vector<std::string>{"a", "1", "2"}));
  EXPECT_EQ(go::Split(":", ":"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(go::Split("", ":"), (std::vector<std::string>{""}));
  EXPECT_EQ(go::Split("a--b", "--"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
