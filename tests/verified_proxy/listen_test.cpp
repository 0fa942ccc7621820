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

}  // namespace
}  // namespace verified_proxy
