// The built wistmoor-proxy with a plain http -server for a host other than
// this machine: refused at once, naming the option, before any connection;
// with --allow-http it connects. Seen at the socket level on this machine's
// own address outside 127.0.0.0/8.
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/lan_listener.h"

namespace wistmoor::test {
namespace {

using namespace std::chrono_literals;

std::string proxyPath() {
  const char* dir = std::getenv("WISTMOOR_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/wistmoor-proxy";
}

const std::string kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n";

TEST(ProxyServerUrl, PlainHttpElsewhereIsRefusedBeforeAnyConnection) {
  if (!LanListener::address()) GTEST_SKIP() << "this machine has no IPv4 address outside 127.0.0.0/8";
  LanListener lan;
  const CommandResult run = runCommand({proxyPath(), "-server", lan.url("/mcp")}, kInitialize);
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.err.starts_with("-server \"" + lan.url() +
                                  "\": plain http goes only to this machine (localhost, 127.0.0.0/8, ::1); use "
                                  "https, or --allow-http on a trusted network\nUsage of "))
      << run.err;
  EXPECT_EQ(run.out, "");
  // The program has ended: a connection it had opened would be waiting.
  EXPECT_FALSE(lan.connectionArrived(0ms));
}

TEST(ProxyServerUrl, AllowHttpLetsItConnect) {
  if (!LanListener::address()) GTEST_SKIP() << "this machine has no IPv4 address outside 127.0.0.0/8";
  LanListener lan;
  ChildProcess proxy({proxyPath(), "--allow-http", "-server", lan.url("/mcp")});
  ASSERT_TRUE(proxy.started());
  proxy.write(kInitialize);
  EXPECT_TRUE(lan.answerOne("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 20s));
  proxy.closeStdin();
  EXPECT_EQ(proxy.wait(), 0) << proxy.stderrText();
}

}  // namespace
}  // namespace wistmoor::test
