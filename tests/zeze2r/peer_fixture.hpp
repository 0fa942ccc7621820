#pragma once
// Keys, peer ids and addresses for the peer store and connection manager tests.

#include <string_view>
#include <vector>

#include "stream_fixture.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"

namespace p2ptest {

inline MultiAddress ma(std::string_view text) { return MultiAddress::init(text).value(); }

inline std::vector<MultiAddress> mas(std::initializer_list<std::string_view> texts) {
  std::vector<MultiAddress> out;
  for (auto t : texts) out.push_back(ma(t));
  return out;
}

inline PrivateKey newKey() {
  static RngRef rng = newRng();
  return PrivateKey::random(rng.get()).value();
}

inline PeerId newPeer() { return PeerId::init(getPublicKey(newKey()).value()).value(); }

// The generator and the loop opened before the descriptor count is taken.
class P2pTest : public StreamTest {
 protected:
  static void SetUpTestSuite() {
    StreamTest::SetUpTestSuite();
    (void)newKey();
    (void)orvane::getThreadDispatcher();
  }
};

inline MultiAddress withPeer(const MultiAddress& a, const PeerId& p) {
  return a & MultiAddress::init(mc::p2p, std::span<const uint8_t>(p.data)).value();
}

}  // namespace p2ptest
