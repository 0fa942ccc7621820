// Datagram routing from packet headers: the RFC 9001 Appendix A packets,
// short headers, other versions and truncated or oversized ids.

#include <gtest/gtest.h>

#include <set>

#include "quic_engine/routing.hpp"
#include "utils/byteutils.hpp"

using namespace quic_engine;

namespace {

std::vector<uint8_t> hex(std::string_view h) { return utils::hexToSeqByte(h); }

// Puts the outcome into one string so the tables can hold it: an id becomes its length and hex
// bytes, such as "4:A1B2C3D4", and a packet without a usable id becomes "none".
std::string dcidText(std::string_view h, size_t scidLen = DefaultScidLen) {
  auto d = hex(h);
  auto k = packetDcid(d, scidLen);
  return k ? shortLog(k.get()) : "none";
}

// A long header states its id length after the first byte and four version bytes: c0, 00000001,
// 08, then eight id bytes. A short header has no length field, so scidLen decides: 4101020304...
// gives 0102030405060708 with 8 and 01020304 with 4. In both 21-byte rows (0x15) the whole id is
// present, so the result is "none" because of the 20-byte limit and not because of truncation.
TEST(QuicRouting, DestinationIdsFromHeaders) {
  struct Case {
    const char* what;
    const char* packet;
    size_t scidLen;
    const char* want;
  } cases[] = {
      // RFC 9001 A.2: the client Initial (protected first byte c0).
      {"client initial", "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11", 8, "8:8394C8F03E515708"},
      // RFC 9001 A.3: the server Initial carries an empty destination id.
      {"server initial", "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a", 8, "none"},
      {"short header", "4101020304050607080910", 8, "8:0102030405060708"},
      {"short header, 4-byte ids", "4101020304050607080910", 4, "4:01020304"},
      {"short header, zero-length ids", "4101020304", 0, "none"},
      {"short header shorter than the id", "41010203", 8, "none"},
      {"long header cut inside the id", "c00000000108839401", 8, "none"},
      {"another version keeps its id", "c0ff00001d04a1b2c3d40000", 8, "4:A1B2C3D4"},
      {"another version, 21-byte id", "c0ff00001d15000102030405060708090a0b0c0d0e0f1011121314", 8, "none"},
      {"version 1, 21-byte id", "c00000000115000102030405060708090a0b0c0d0e0f101112131400", 8, "none"},
      {"single byte", "c0", 8, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(dcidText(c.packet, c.scidLen), c.want) << c.what;
  EXPECT_EQ(packetDcid({}, 8).isNone(), true);
  // After the first byte 22 bytes follow, enough for a 21-byte id, so only the length limit can
  // yield "none".
  EXPECT_EQ(dcidText("4101020304050607080910111213141516171819202122", 21), "none");  // a length no engine issues
}

// The top bit marks a long header and the next is the fixed bit. In a long header the two bits
// after that give the type, with 0 for Initial, so 0xc0 and 0xcf both match whatever the low four
// bits hold.
TEST(QuicRouting, PacketTypesFromTheFirstByte) {
  EXPECT_TRUE(isIetfInitial(0xc0));
  EXPECT_TRUE(isIetfInitial(0xcf));
  EXPECT_FALSE(isIetfInitial(0xe0));  // Handshake
  EXPECT_FALSE(isIetfInitial(0xd0));  // 0-RTT
  EXPECT_FALSE(isIetfInitial(0xf0));  // Retry
  EXPECT_FALSE(isIetfInitial(0x40));
  EXPECT_TRUE(isIetfShortHeader(0x40));
  EXPECT_TRUE(isIetfShortHeader(0x7f));
  EXPECT_FALSE(isIetfShortHeader(0x00));  // fixed bit clear
  EXPECT_FALSE(isIetfShortHeader(0xc0));
}

// Each row names the contexts that exist and the ids each one owns, and expects one route.
// Ownership is asked through the two callbacks, and when both sides own the id the client wins.
TEST(QuicRouting, DecisionsOverContextsAndOwners) {
  const auto initial = hex("c000000001088394c8f03e5157080000449e7b9aec34");
  const auto handshake = hex("e000000001088394c8f03e5157080000449e7b9aec34");
  const auto shortHd = hex("4101020304050607080910");
  const auto garbage = hex("00ff00ff");
  // The id is cut with length 8 here but with DefaultScidLen inside decideRoute, so the
  // short-header owner rows match only while that constant is 8.
  const auto owned = packetDcid(shortHd, 8).get();
  const auto ownedInitial = packetDcid(initial, 8).get();
  struct Case {
    const char* what;
    const std::vector<uint8_t>* data;
    bool client, server;
    std::set<std::string> clientOwns, serverOwns;
    Route want;
  } cases[] = {
      {"no context", &initial, false, false, {}, {}, Route::Drop},
      {"dial-only endpoint after its dial: not inspected", &garbage, true, false, {}, {}, Route::OnlyClient},
      {"listen endpoint before any dial: not inspected", &garbage, false, true, {}, {}, Route::OnlyServer},
      {"client owns", &shortHd, true, true, {shortLog(owned)}, {shortLog(owned)}, Route::ClientByCid},
      {"server owns", &shortHd, true, true, {}, {shortLog(owned)}, Route::ServerByCid},
      {"client owns an Initial's id", &initial, true, true, {shortLog(ownedInitial)}, {}, Route::ClientByCid},
      {"unknown Initial", &initial, true, true, {}, {}, Route::ServerInitial},
      {"unknown short header", &shortHd, true, true, {}, {}, Route::BothShortHeader},
      {"unknown Handshake", &handshake, true, true, {}, {}, Route::Drop},
      {"garbage", &garbage, true, true, {}, {}, Route::Drop},
  };
  for (const auto& c : cases) {
    // Counts ownership lookups over both callbacks.
    int asked = 0;
    auto d = decideRoute(
        *c.data, c.client, c.server, DefaultScidLen,
        [&](const CidKey& k) {
          ++asked;
          return c.clientOwns.count(shortLog(k)) > 0;
        },
        [&](const CidKey& k) {
          ++asked;
          return c.serverOwns.count(shortLog(k)) > 0;
        });
    EXPECT_EQ(int(d.route), int(c.want)) << c.what;
    // With exactly one context the datagram goes there unread, so even garbage is routed and
    // neither callback may run.
    if (c.client != c.server) {
      EXPECT_EQ(asked, 0) << c.what;
    }
  }
  // Both callbacks would claim any id, yet an empty datagram has none to ask about and is dropped.
  auto empty = decideRoute(
      std::span<const uint8_t>(), true, true, 8, [](const CidKey&) { return true; },
      [](const CidKey&) { return true; });
  EXPECT_EQ(int(empty.route), int(Route::Drop));
}

// The fifth byte is zero, so k4 and k5 differ in length but not in any nonzero byte. Comparing
// zero-padded storage without the length would take them for the same id.
TEST(QuicRouting, CidKeysCompareAndHashOverTheirLength) {
  const uint8_t a[] = {0x0a, 0x1b, 0x2c, 0x3d, 0x00};
  auto k4 = toCidKey(a, 4).get();
  auto k5 = toCidKey(a, 5).get();
  EXPECT_EQ(shortLog(k4), "4:0A1B2C3D");
  EXPECT_NE(k4, k5);
  EXPECT_NE(CidKeyHash{}(k4), CidKeyHash{}(k5));
  EXPECT_EQ(k4, toCidKey(a, 4).get());
  EXPECT_TRUE(toCidKey(a, 0).isNone());
  uint8_t big[21] = {};
  // The accepted range is 1 to 20 bytes: 0 and 21 give none, 20 is still a key.
  EXPECT_TRUE(toCidKey(big, 21).isNone());
  EXPECT_TRUE(toCidKey(big, 20).isSome());
}

}  // namespace
