#pragma once
// A fixture that checks, after each test, that every transport and stream
// tracker is balanced and that no descriptor leaked.

#include <gtest/gtest.h>

#include "../helpers.hpp"
#include "peer.hpp"

namespace nettest {

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvanetest::drain();
    fds_ = openFdCount();
  }
  void TearDown() override {
    // Let close continuations run.
    for (int i = 0; i < 50; ++i) orvanetest::drain();
    for (const char* n :
         {"stream.transport", "stream.server", "datagram.transport", "async.stream.reader", "async.stream.writer"})
      EXPECT_TRUE(balanced(n)) << n << " opened " << orvane::getTrackerCounter(n).opened << " closed "
                               << orvane::getTrackerCounter(n).closed;
    EXPECT_EQ(openFdCount(), fds_) << "descriptor leak";
  }
  int fds_ = 0;
};

// A python3 program given as text, with its arguments.
inline std::vector<std::string> py(const std::string& code, std::vector<std::string> args = {}) {
  std::vector<std::string> v = {"/usr/bin/python3", "-u", "-c", code};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// A connected pair of loopback transports (client, server side).
struct TransportPair {
  orvane::StreamTransportRef client, server;
  TransportPair() {
    auto srv = orvane::createStreamServer(orvane::initTAddress("127.0.0.1", 0));
    auto a = orvane::accept(srv);
    client = await(orvane::connect(orvane::localAddress(srv)));
    server = await(a);
    await(orvane::closeWait(srv));
  }
  ~TransportPair() {
    await(orvane::closeWait(client));
    await(orvane::closeWait(server));
  }
};

}  // namespace nettest
