// The listen URLs, bound before anything else of the start: all of them, or
// none, with the reason of each that cannot be listened on.
#include <gtest/gtest.h>

#include "orvane/http/http_fixture.hpp"
#include "verified_proxy/proxy.hpp"

namespace verified_proxy {
namespace {

using httptest::await;

class BindFrontends : public httptest::LeakCheck {};

TEST_F(BindFrontends, EveryUrlOfEveryOptionIsBound) {
  auto bound = await(bindFrontends(
      {{"--listen-url", {"http://127.0.0.1:0", "ws://127.0.0.1:0"}}, {"--op-listen-url", {"http://127.0.0.1:0"}}}, {}));
  ASSERT_EQ(bound.size(), 2u);
  ASSERT_EQ(bound[0].size(), 2u);
  ASSERT_EQ(bound[1].size(), 1u);
  EXPECT_EQ(bound[0][0]->url, "http://127.0.0.1:0");
  EXPECT_EQ(bound[0][1]->kind, ClientKind::WebSocket);
  for (const auto& servers : bound)
    for (const auto& s : servers) {
      EXPECT_FALSE(s->serving);
      EXPECT_NE(s->localAddress(), "127.0.0.1:0");
      await(stop(s));  // never started: closed at once
    }
}

// One URL that cannot be listened on ends the start: each failure is named
// with its option, and what was bound before it is closed again (the leak
// check sees its descriptors gone).
TEST_F(BindFrontends, OneUrlThatCannotBeListenedOnEndsItAll) {
  auto other = JsonRpcServer::init("http://127.0.0.1:0");  // another program's listener
  ASSERT_TRUE(other.isOk());
  const std::string taken = other.value()->localAddress();
  std::string raised;
  try {
    await(bindFrontends(
        {{"--listen-url", {"http://127.0.0.1:0", "ws://" + taken, "htp://127.0.0.1:0"}}, {"--op-listen-url", {}}}, {}));
  } catch (const ProxyError& e) {
    raised = e.message();
  }
  EXPECT_EQ(raised, "Couldn't start any frontends for verified proxy: --listen-url=ws://" + taken +
                        ": Unable to create server: (98) Address already in use; --listen-url=htp://127.0.0.1:0: "
                        "Invalid URL scheme: htp (the URL needs http:// or ws://); --op-listen-url names no URL");
  await(stop(other.value()));
}

// A server URL that reaches one of the proxy's own listeners (the same
// address and port; a loopback URL of a listener on every address) is
// refused, naming both options, before any server is asked. Another port,
// another address, or an L2 URL on an L1 network is not.
TEST_F(BindFrontends, ServerUrlsOfTheProxysOwnListenersAreRefused) {
  auto bound = await(bindFrontends({{"--listen-url", {"http://127.0.0.1:0", "ws://0.0.0.0:0"}}}, {}));
  const std::string local = bound[0][0]->localAddress();
  const std::string port = local.substr(local.rfind(':') + 1);
  const std::string anyPort = bound[0][1]->localAddress().substr(bound[0][1]->localAddress().rfind(':') + 1);
  const auto refusal = [&](VerifiedProxyConf conf) {
    try {
      refuseOwnListenUrls(conf, {{"--listen-url", {}}}, bound);
    } catch (const ProxyError& e) {
      return e.message();
    }
    return std::string();
  };
  VerifiedProxyConf conf;
  conf.executionApiUrls = {"http://127.0.0.1:1", "http://127.0.0.1:" + port + "/v3/KEY"};
  EXPECT_EQ(refusal(conf), "--execution-api-url=http://127.0.0.1:" + port +
                               "/\xE2\x80\xA6 is where this proxy listens (--listen-url=http://127.0.0.1:0, " + local +
                               "): it would ask itself; give the server's own URL");
  conf.executionApiUrls = {"http://localhost:" + port};
  EXPECT_NE(refusal(conf).find("--execution-api-url=http://localhost:" + port + " is where"), std::string::npos);
  conf.executionApiUrls = {"ws://127.0.0.7:" + anyPort};
  EXPECT_NE(refusal(conf).find("(--listen-url=ws://0.0.0.0:0, 0.0.0.0:" + anyPort + ")"), std::string::npos);
  conf.executionApiUrls = {"http://127.0.0.1:1"};
  conf.beaconApiUrls = {"http://[::ffff:127.0.0.1]:" + port};
  EXPECT_NE(refusal(conf).find("--beacon-api-url="), std::string::npos);
  conf.beaconApiUrls = {"http://127.0.0.1:1"};
  conf.archiveUrls = {"https://127.0.0.1"};  // port 443
  conf.privateTxUrls = {"http://10.1.2.3:" + port};
  conf.opExecutionApiUrls = {"http://127.0.0.1:" + port};
  EXPECT_EQ(refusal(conf), "");
  for (const auto& s : bound[0]) await(stop(s));
}

}  // namespace
}  // namespace verified_proxy
