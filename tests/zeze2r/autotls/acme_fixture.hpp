#pragma once
// A scripted ACME server in Node on loopback, and the loop driving of the
// ACME tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "json_serialization/node.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "zeze2r/autotls/acme/api.hpp"
#include "zeze2r/crypto/rng.hpp"

namespace acmetest {

using zeze2r::JsonNode;

// Drives the loop until `f` ends.
template <class T>
void settle(const orvane::Future<T>& f, int maxMs = 60000) {
  httptest::loopUntil([&] { return f.finished(); }, maxMs);
  ASSERT_TRUE(f.finished()) << "did not end in time";
}

// The message and the kind of the error `f` failed with ("" when it did not).
template <class T>
std::string failure(const orvane::Future<T>& f) {
  settle(f);
  if (!f.failed()) return "";
  return f.errorObject() != nullptr ? f.errorObject()->what() : "<not catchable>";
}

inline std::shared_ptr<zeze2r::RsaPrivateKey> newKey() {
  auto rng = zeze2r::newRng();
  return zeze2r::RsaPrivateKey::random(rng.get()).value();
}

// The fake server: one per test, its request log read line by line.
class FakeAcme {
 public:
  FakeAcme() : peer_({"node", (svptest::interopDir() / "acme_fake.mjs").string()}) {
    auto first = json_serialization::parseJsonNode(peer_.readLine());
    port = first.find("port")->getInt();
  }
  std::string base(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // The next logged request.
  JsonNode next() {
    std::string line = peer_.readLine(5000);
    if (line.empty()) return JsonNode();
    return json_serialization::parseJsonNode(line);
  }
  bool idle() { return !peer_.readable(100); }
  int64_t port = 0;

 private:
  httptest::Peer peer_;
};

}  // namespace acmetest
