// The status-sync records against an independent SSZ implementation
// (@lodestar/types): JS-encoded values decode field by field and re-encode
// to the same bytes.
#include <nlohmann/json.hpp>

#include "reqresp_fixture.hpp"
#include "support/support.hpp"
#include "utils/byteutils.hpp"

namespace rrtest {
namespace {

template <size_t N>
std::string hexOf(const std::array<uint8_t, N>& a) {
  return utils::toHex(a);
}

// Checks both directions for one fixed-size type: the bytes must have exactly the codec's fixed
// size, decode, and encode again unchanged. The value is returned because callers still have to
// compare its fields: two fields swapped alike in decoder and encoder would survive the round trip
// unnoticed.
template <class T>
T roundTrip(const nlohmann::json& item) {
  const Bytes bytes = svptest::fromHex(item["hex"].get<std::string>());
  EXPECT_EQ(bytes.size(), ssz_serialization::SszCodec<T>::fixedSize);
  T v = decodeChunkPayload<T>(bytes).value();
  EXPECT_EQ(ssz_serialization::encode(v), bytes);
  return v;
}

TEST(ReqRespRecords, AgreeWithLodestarTypes) {
  auto run = svptest::runNode("reqresp_ssz.mjs");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto j = nlohmann::json::parse(run.out);
  // Eight samples per kind are demanded up front, since an empty list would let the loops below
  // pass without checking a value.
  for (const char* k : {"status", "metadata", "ping", "goodbye"}) ASSERT_EQ(j[k].size(), 8u) << k;
  for (const auto& item : j["status"]) {
    const auto s = roundTrip<StatusMsgV2>(item);
    const auto& f = item["fields"];
    EXPECT_EQ(hexOf(s.forkDigest.data), f["forkDigest"]);
    EXPECT_EQ(hexOf(s.finalizedRoot.data), f["finalizedRoot"]);
    // 64-bit integers are compared as decimal text, because a JavaScript number is exact only up
    // to 2^53.
    EXPECT_EQ(std::to_string(s.finalizedEpoch), f["finalizedEpoch"]);
    EXPECT_EQ(hexOf(s.headRoot.data), f["headRoot"]);
    EXPECT_EQ(std::to_string(s.headSlot), f["headSlot"]);
    EXPECT_EQ(std::to_string(s.earliestAvailableSlot), f["earliestAvailableSlot"]);
  }
  for (const auto& item : j["metadata"]) {
    const auto m = roundTrip<MetaData>(item);
    const auto& f = item["fields"];
    EXPECT_EQ(std::to_string(m.seq_number), f["seq_number"]);
    EXPECT_EQ(hexOf(m.attnets.bytes), f["attnets"]);
    EXPECT_EQ(hexOf(m.syncnets.bytes), f["syncnets"]);
    EXPECT_EQ(std::to_string(m.custody_group_count), f["custody_group_count"]);
  }
  // Both messages are a bare uint64 without a container around it, so the integer codec serves
  // them.
  for (const char* k : {"ping", "goodbye"})
    for (const auto& item : j[k]) EXPECT_EQ(std::to_string(roundTrip<uint64_t>(item)), item["fields"]["value"]);
}

}  // namespace
}  // namespace rrtest
