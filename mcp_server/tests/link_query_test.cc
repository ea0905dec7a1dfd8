// The link routes' query string: the ticket, the optional range, and the 400 rejections.
#include <gtest/gtest.h>

#include <string>

#include "mcp_server/links/link_query.h"
#include "mcp_server/main/command_line.h"

namespace zelkor::mcp {
namespace {

using links::LinkQuery;
using links::QueryRejection;

std::string Rejection(const std::string& uri) {
  try {
    LinkQuery::FromRequestUri(uri);
    return "accepted";
  } catch (const QueryRejection& r) {
    EXPECT_EQ(r.status(), 400);
    return r.body();
  }
}

TEST(LinkQuery, TicketAndRange) {
  LinkQuery only = LinkQuery::FromRequestUri("/play/7?ticket=a%2Bb+c");
  EXPECT_EQ(only.ticket, "a+b c");
  EXPECT_FALSE(only.start || only.end);
  LinkQuery range = LinkQuery::FromRequestUri("/play/7?start=-5&ticket=t&end=1500&&other=1&other=2");
  EXPECT_EQ(range.ticket, "t");
  EXPECT_EQ(range.start, -5);
  EXPECT_EQ(range.end, 1500);
  EXPECT_EQ(LinkQuery::FromRequestUri("/p?ticket").ticket, "");
  EXPECT_EQ(LinkQuery::FromRequestUri("/p?ticket=%FF").ticket, "\xEF\xBF\xBD");
  EXPECT_EQ(LinkQuery::FromRequestUri("/p?ticket=x&start=%2B7").start, 7);
}

TEST(LinkQuery, Rejections) {
  for (const char* uri : {"/play/7?ticket=t&start=1.5", "/play/7?ticket=t&start=", "/play/7?ticket=t&end=99999999999999999999",
                          "/play/7?ticket=a&ticket=b", "/play/7?ticket=a&start=1&start=2", "/play/7?Ticket=a",
                          "/play/7", "/play/7?ticket=t&start=+-1",
                          "/play/7?ticket=t&start=%2B-1", "/play/7?ticket=t&end=%2B%2B1", "/play/7?ticket=t&end=1e3", "/play/7?ticket=t&end= 1"}) {
    std::string body = Rejection(uri);
    EXPECT_TRUE(body.starts_with("Failed to deserialize query string: ")) << uri << " " << body;
  }
  EXPECT_EQ(Rejection("/play/7"), "Failed to deserialize query string: missing field `ticket`");
}

TEST(CommandLine, ConnectNames) {
  for (const char* yes : {"/x/zelkor-connect", "Zelkor-Connect", "zelkor-connect.bin", "/a/ZELKOR-CONNECT.exe"}) {
    EXPECT_TRUE(cli::IsConnectName(yes)) << yes;
  }
  for (const char* no : {"zelkor-connect.old.bin", "/x/zelkor-mcp-server", ".zelkor-connect", "..", "/x/",
                         "zelkor-connectx", "zelkor-connect\xff"}) {
    EXPECT_FALSE(cli::IsConnectName(no)) << no;
  }
}

TEST(CommandLine, DefaultsOfServe) {
  auto parsed = cli::Parse({"serve"});
  auto* command = std::get_if<cli::Command>(&parsed);
  ASSERT_TRUE(command);
  auto serve = std::get<cli::Serve>(*command);
  EXPECT_EQ(serve.transport, cli::Transport::kStdio);
  EXPECT_EQ(serve.toolset, cli::Toolset::kStandard);
  EXPECT_FALSE(serve.config || serve.token_file);
  auto http = std::get<cli::Serve>(std::get<cli::Command>(cli::Parse({"serve", "--transport=http", "--toolset", "legacy"})));
  EXPECT_EQ(http.transport, cli::Transport::kHttp);
  EXPECT_EQ(http.toolset, cli::Toolset::kLegacy);
}

}  // namespace
}  // namespace zelkor::mcp
