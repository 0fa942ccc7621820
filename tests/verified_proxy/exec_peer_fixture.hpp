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
// (and a failure of the test) when it did not start. With a key and a
// certificate (PEM files) it serves https:// and wss:// too, on the port
// it writes to `tlsPort`.
inline int start(std::unique_ptr<httptest::Peer>& peer, const std::string& key = "", const std::string& cert = "",
                 int* tlsPort = nullptr) {
  std::vector<std::string> argv{"node", (svptest::interopDir() / "exec_backend_peer.mjs").string()};
  if (!key.empty()) argv.insert(argv.end(), {"--tls", key, cert});
  peer = std::make_unique<httptest::Peer>(argv);
  std::istringstream in(peer->readLine(30000));
  std::string word;
  int port = 0, wsPort = 0;
  in >> word >> port >> wsPort;
  if (tlsPort != nullptr) in >> *tlsPort;
  EXPECT_EQ(word, "ports") << "the Node server did not start";
  return word == "ports" ? port : 0;
}

}  // namespace verified_proxy::exec_peer
