// The build's own helpers: the proto function's handling of package `system` and of methods no
// handler implements, and the test support's process control.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "system/probe.grpc.pb.h"

namespace zt = zelkor::testing;
using namespace std::chrono_literals;

TEST(ProtoBuild, SystemPackageKeepsItsWireNames) {
  system_pb::Probe probe;
  probe.set_name("x");
  EXPECT_EQ(probe.GetDescriptor()->full_name(), "system.Probe");
  EXPECT_EQ(std::string(system_pb::System::service_full_name()), "system.System");
  EXPECT_EQ(system("true"), 0);  // libc's system() is still reachable
}

TEST(ProtoBuild, UnimplementedMethodsNameThemselves) {
  system_pb::System::Service service;
  system_pb::Probe in, out;
  grpc::Status status = service.Echo(nullptr, &in, &out);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method Echo not implemented");
}

TEST(TestSupport, ReadsLinesAndExitStatus) {
  zt::TempDir dir;
  EXPECT_LT(dir.path().size(), 20u);
  auto r = zt::Run("/bin/sh", {"-c", "echo one; echo two >&2; printf three; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "one\nthree\n");
  EXPECT_EQ(r.err, "two\n");
}

TEST(TestSupport, WaitsWithALimitAndKillsByPid) {
  auto p = zt::Process::Start("/bin/sh", {"-c", "echo ready; exec sleep 100"});
  ASSERT_TRUE(p->WaitForStdout("ready", 5s));
  EXPECT_FALSE(p->WaitForStdout("never", 50ms));
  EXPECT_FALSE(p->Wait(50ms));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(5s), 128 + SIGTERM);
}
