#pragma once
// The recording Node server of exec_backend_peer.mjs, started for a test.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orvane/http/http_fixture.hpp"
#include "support/support.hpp"

namespace verified_proxy::exec_peer {

// Starts the server into `peer`: its port once it says it listens, or 0
// (and a failure of the test) when it did not start.
inline int start(std::unique_ptr<httptest::Peer>& peer) {
  peer = std::make_unique<httptest::Peer>(
      std::vector<std::string>{"node", (svptest::interopDir() / "exec_backend_peer.mjs").string()});
  std::istringstream in(peer->readLine(30000));
  std::string word;
  int port = 0;
  in >> word >> port;
  EXPECT_EQ(word, "ports") << "the Node server did not start";
  return word == "ports" ? port : 0;
}

}  // namespace verified_proxy::exec_peer
