// Address completion and the machine's own address.
#include "zrpc/tools/network/network.h"

#include <gtest/gtest.h>

#include "zrpc/errors/errors.h"

namespace {

TEST(EnsureAddress, CompletesPartialAddresses) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "10.0.0.5:8080"},       {"   ", "10.0.0.5:8080"},      {"9000", "10.0.0.5:9000"},
      {"+9000", "10.0.0.5:9000"},  {"007", "10.0.0.5:7"},         {"myhost", "myhost:8080"},
      {":9000", "10.0.0.5:9000"},  {"myhost:", "myhost:8080"},    {":", ":8080"},
      {"a:1:2", "a:1"},            {"/tmp/engine.sock", "unix:///tmp/engine.sock"},
      {"unix:///tmp/a", "unix:///tmp/a"}, {" a.sock ", "unix://a.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(zrpc::network::EnsureAddress(c.in, "10.0.0.5", 8080), c.out) << c.in;
}

TEST(LocalIP, IsANonLoopbackIPv4OrEmptyData) {
  std::string ip;
  go::Error err = zrpc::network::LocalIP(&ip);
  if (err) {
    EXPECT_EQ(err, zrpc::errors::ErrEmptyData());
  } else {
    EXPECT_EQ(ip.rfind("127.", 0), std::string::npos);
    EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3);
  }
}

}  // namespace
