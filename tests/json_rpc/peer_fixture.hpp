#pragma once
// The Node servers of tests/interop/jsonrpc_peer.mjs, started once per test.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "orvane/http/http_fixture.hpp"

namespace jrpctest {

struct PeerPorts {
  int rpc = 0, raw = 0, rest = 0, ws = 0, rawWs = 0;
};

class NodePeerTest : public httptest::LeakCheck {
 protected:
  void SetUp() override {
    httptest::LeakCheck::SetUp();
    peer_ = std::make_unique<httptest::Peer>(
        std::vector<std::string>{"node", (svptest::interopDir() / "jsonrpc_peer.mjs").string()});
    std::string line = peer_->readLine(30000);
    std::istringstream in(line);
    std::string word;
    in >> word >> ports_.rpc >> ports_.raw >> ports_.rest >> ports_.ws >> ports_.rawWs;
    ASSERT_EQ(word, "ports") << "the Node peer did not start: " << line;
  }
  void TearDown() override {
    peer_.reset();
    httptest::LeakCheck::TearDown();
  }
  std::string http(int port, const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  std::unique_ptr<httptest::Peer> peer_;
  PeerPorts ports_;
};

// "Class: message" of a future's error, or "ok".
template <class T>
std::string outcome(const orvane::Future<T>& f) {
  httptest::loopUntil([&] { return f.finished(); });
  if (!f.finished()) return "pending";
  if (f.completed()) return "ok";
  if (f.cancelled()) return "cancelled";
  auto* e = f.errorObject();
  return e ? std::string(e->name()) + ": " + e->message() : "unknown";
}

}  // namespace jrpctest
