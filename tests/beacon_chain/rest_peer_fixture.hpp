#pragma once
// The fake beacon REST server (tests/interop/beacon_rest_peer.mjs) and a REST
// client for it. Each test ends with the same descriptors and HTTP objects
// open as before it.

#include <gtest/gtest.h>

#include <sstream>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/eth2_apis/rest_light_client_calls.hpp"
#include "orvane/http/http_fixture.hpp"

namespace beacon_chain::resttest {

using httptest::await;

inline const RuntimeConfig& mainnetCfg() {
  static const RuntimeConfig cfg = builtinNetworkMetadata(Eth1Network::mainnet).cfg;
  return cfg;
}
inline std::shared_ptr<const ForkDigests> mainnetDigests() {
  static const auto d = ForkDigests::init(mainnetCfg(), builtinGenesis(Eth1Network::mainnet).genesisValidatorsRoot);
  return d;
}

// What a request ended with: "ok", or the error's kind and message.
template <class T>
std::string outcome(const orvane::Future<T>& f) {
  if (!f.finished()) return "pending";
  if (f.cancelled()) return "cancelled";
  try {
    f.read();
  } catch (const results::CatchableError& e) {
    return std::string(e.name()) + ": " + e.message();
  }
  return "ok";
}

class BeaconRestPeerTest : public httptest::LeakCheck {
 protected:
  void SetUp() override {
    httptest::LeakCheck::SetUp();
    peer_ = std::make_unique<httptest::Peer>(
        std::vector<std::string>{"node", (svptest::interopDir() / "beacon_rest_peer.mjs").string(),
                                 (svptest::testdataDir() / "lightclient-mainnet-capella").string()});
    port_ = httptest::announcedPort(*peer_, "port ");
    ASSERT_NE(port_, 0) << "the Node server did not start";
    client_ = ravelo::newRestClient("http://127.0.0.1:" + std::to_string(port_)).get();
  }
  void TearDown() override {
    await(ravelo::closeWait(client_));
    client_ = nullptr;
    peer_.reset();
    httptest::LeakCheck::TearDown();
  }
  // Replaces the server's settings for the following answers.
  void set(const std::string& query) {
    auto req = ravelo::createGetRequest(client_, std::nullopt, "/ctl", query, "*/*");
    auto resp = await(ravelo::requestWithoutBody(req, std::nullopt));
    ASSERT_EQ(resp->status, 200);
    await(orvane::consumeBody(resp));
    await(orvane::closeWait(resp));
  }
  // The request line the server saw last: "<url> accept=<value>" (it is
  // written before the answer, so it is there once the answer came).
  std::string lastRequest() {
    std::string last = "(none)";
    for (std::string line = peer_->readLine(200); !line.empty(); line = peer_->readLine(200))
      if (line.rfind("req ", 0) == 0) last = line.substr(4);
    return last;
  }
  // Runs the loop until the server has printed the request line for
  // `path`: the request has reached the server, whatever it does next.
  bool awaitRequest(const std::string& path) {
    for (std::string line = peer_->readLineLooping(30000); !line.empty(); line = peer_->readLineLooping(30000))
      if (line.rfind("req " + path, 0) == 0) return true;
    return false;
  }
  std::unique_ptr<httptest::Peer> peer_;
  int port_ = 0;
  ravelo::RestClientRef client_;
};

}  // namespace beacon_chain::resttest
