// The beacon REST body decoders without a server: the chunked SSZ list of
// updates, single SSZ objects and the fork check, Content-Types, and the
// servers' error message.

#include <gtest/gtest.h>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/eth2_apis/eth2_rest_answers.hpp"
#include "beacon_chain/spec/eth2_apis/light_client_json_writers.hpp"
#include "beacon_chain/spec/eth2_apis/rest_light_client_bodies.hpp"
#include "beacon_chain/spec/eth2_apis/rest_light_client_calls.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace beacon_chain {
namespace {

using Bytes = std::vector<uint8_t>;

// Built once on first use and kept for the whole run, so tests can hold the reference.
const RuntimeConfig& mainnetCfg() {
  static const RuntimeConfig cfg = builtinNetworkMetadata(Eth1Network::mainnet).cfg;
  return cfg;
}
// The digests depend on the genesis validators root as well as on the fork epochs. The static
// keeps the object behind the returned reference alive.
const ForkDigests& mainnetDigests() {
  static const auto d = ForkDigests::init(mainnetCfg(), builtinGenesis(Eth1Network::mainnet).genesisValidatorsRoot);
  return *d;
}

// The fork's enum value is the index, so the array must list the forks in enum order, and f may be
// fulu at the latest. The default offset keeps the slot off the epoch boundary: a fork at epoch 10
// gives 10 * 32 + 7 = 327.
Slot slotIn(ConsensusFork f, uint64_t offset = 7) {
  const auto& c = mainnetCfg();
  const Epoch e[] = {0,
                     c.ALTAIR_FORK_EPOCH,
                     c.BELLATRIX_FORK_EPOCH,
                     c.CAPELLA_FORK_EPOCH,
                     c.DENEB_FORK_EPOCH,
                     c.ELECTRA_FORK_EPOCH,
                     c.FULU_FORK_EPOCH};
  return e[static_cast<size_t>(f)] * 32 + offset;
}

template <LCF K>
Bytes updateBytes(Slot slot) {
  // The type K and the slot are independent, so a test can build an update whose slot belongs to
  // another fork than its type. Fields not set here keep their defaults.
  LcUpdate<K> u;
  u.attested_header.beacon.slot = slot;
  u.signature_slot = slot + 1;
  return ssz_serialization::encode(u);
}

void put(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Builds one list entry: an 8-byte little-endian length, the 4-byte fork digest, then the payload.
// The length counts the digest too, so 10 payload bytes give 14 and a first byte of 0x0e. Passing
// len replaces that number without touching the data, which makes entries whose length lies.
Bytes chunk(const ForkDigest& d, const Bytes& payload, std::optional<uint64_t> len = std::nullopt) {
  const uint64_t l = len.value_or(payload.size() + 4);
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(l >> (8 * i)));
  out.insert(out.end(), d.data.begin(), d.data.end());
  put(out, payload);
  return out;
}

// The decoding error's inner text, or "" when it decoded.
template <class F>
std::string decodingText(F&& f) {
  // Only the decoding error is caught; another exception leaves the function and fails the test.
  try {
    f();
  } catch (const ravelo::RestDecodingError& e) {
    const std::string m = e.message();
    const std::string pre = "Unable to decode REST response, error [";
    EXPECT_EQ(m.rfind(pre, 0), 0u) << m;
    // Cuts off the fixed prefix and the closing bracket, hence the extra 1 in the length.
    return m.substr(pre.size(), m.size() - pre.size() - 1);
  }
  return "";
}

TEST(SszUpdatesList, ChunksDecodeInOrderOrTheWholeListFails) {
  const auto& d = mainnetDigests();
  const Bytes altair = updateBytes<LCF::Altair>(slotIn(ConsensusFork::altair));
  const Bytes capella = updateBytes<LCF::Capella>(slotIn(ConsensusFork::capella));
  Bytes two = chunk(d.altair, altair);
  put(two, chunk(d.capella, capella));

  auto list = decodeSszLightClientObjects(two, mainnetCfg(), d);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].kind(), LCF::Altair);
  EXPECT_EQ(list[1].kind(), LCF::Capella);
  EXPECT_EQ(list[1].data<LCF::Capella>().attested_header.beacon.slot, slotIn(ConsensusFork::capella));
  EXPECT_TRUE(decodeSszLightClientObjects({}, mainnetCfg(), d).empty());

  // A padded altair payload decodes from its first bytes; the next chunk
  // still starts after the whole payload.
  Bytes padded = altair;
  padded.resize(altair.size() + 100, 0xee);
  Bytes paddedTwo = chunk(d.altair, padded);
  put(paddedTwo, chunk(d.capella, capella));
  EXPECT_EQ(decodeSszLightClientObjects(paddedTwo, mainnetCfg(), d).size(), 2u);

  ForkDigest unknown;
  unknown.data = {0xde, 0xad, 0xbe, 0xef};
  // Fulu has a digest of its own but shares the Electra types, as the end of this test shows.
  const ForkDigest fulu = atConsensusFork(d, ConsensusFork::fulu);
  using K = rest_bodies::BodyErrorKind;
  struct Case {
    const char* what;
    Bytes tail;
    K kind;
    std::string text;
  };
  // The length is judged first. Below 4 it has no room for the digest; with the top bit set it
  // gets its own kind, not the one for running past the end; 1000 is too much when only 14 bytes
  // follow. "Context only" has a correct length of 4 and fails later, in the SSZ decoder. The last
  // two rows decode: a deneb slot does not fit the Capella type, while an electra slot fits the
  // Electra type and fails only against the fork of the fulu digest.
  const Case cases[] = {
      {"3 trailing bytes", {1, 2, 3}, K::IncompleteLength, "Malformed data: Incomplete length"},
      {"length 0", chunk(d.altair, {}, 0), K::IncompleteContext, "Malformed data: Incomplete context"},
      {"length 3", chunk(d.altair, {}, 3), K::IncompleteContext, "Malformed data: Incomplete context"},
      // Two million empty chunks by their length prefixes: no room is made
      // for them, the first one ends the decoding.
      {"16 MiB of zero bytes", Bytes(size_t{16} << 20), K::IncompleteContext, "Malformed data: Incomplete context"},
      {"top bit set", chunk(d.altair, {}, (uint64_t{1} << 63) + 1), K::UnsupportedLength,
       "Malformed data: Unsupported length"},
      {"length past the end", chunk(d.altair, Bytes(10), 1000), K::IncompleteChunk, "Malformed data: Incomplete chunk"},
      {"unknown digest", chunk(unknown, altair), K::InvalidContext, "Malformed data: Invalid context"},
      {"phase0 digest", chunk(d.phase0, altair), K::UnsupportedFork, "Unsupported fork: phase0"},
      {"context only", chunk(d.altair, {}), K::MalformedPayload, "Malformed data: SSZ input of insufficient size"},
      {"kind against slot", chunk(d.capella, updateBytes<LCF::Capella>(slotIn(ConsensusFork::deneb))),
       K::InconsistentKind, "Inconsistent forks (kind: Capella, data: deneb)"},
      {"electra slot under a fulu digest", chunk(fulu, updateBytes<LCF::Electra>(slotIn(ConsensusFork::electra))),
       K::InconsistentHeader, "Inconsistent forks (header: fulu, data: electra)"},
  };
  for (const auto& c : cases) {
    Bytes body = two;  // the failure comes in the third chunk
    put(body, c.tail);
    // The same body goes through both entry points: this one returns the error as a value with its
    // kind, the other throws it as text.
    auto r = rest_bodies::sszUpdates(body, mainnetCfg(), d);
    ASSERT_TRUE(r.isErr()) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    // The request raises the same message.
    EXPECT_EQ(decodingText([&] { decodeSszLightClientObjects(body, mainnetCfg(), d); }), c.text) << c.what;
  }
  // The fulu digest with a fulu-era slot is an Electra update.
  auto ok =
      decodeSszLightClientObjects(chunk(fulu, updateBytes<LCF::Electra>(slotIn(ConsensusFork::fulu))), mainnetCfg(), d);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].kind(), LCF::Electra);
}

TEST(SszSingleObject, AnnouncedForkPicksTheTypeAndMustMatchTheSlot) {
  // Builds the Altair type whatever the slot, so slot and announced fork can be set against each
  // other.
  auto bootstrapAt = [](Slot s) {
    LcBootstrap<LCF::Altair> b;
    b.header.beacon.slot = s;
    return ssz_serialization::encode(b);
  };
  const auto& cfg = mainnetCfg();
  auto decoded = decodeSszLightClientObject<ForkedLightClientBootstrap>(bootstrapAt(slotIn(ConsensusFork::bellatrix)),
                                                                        ConsensusFork::bellatrix, cfg);
  // Bellatrix has no light client type of its own and decodes as Altair.
  EXPECT_EQ(decoded.kind(), LCF::Altair);

  Bytes longer = bootstrapAt(slotIn(ConsensusFork::altair));
  // Trailing bytes after a single object are tolerated, like the padding of a list entry.
  longer.resize(longer.size() + 50, 0xff);
  EXPECT_EQ(
      decodingText([&] { decodeSszLightClientObject<ForkedLightClientBootstrap>(longer, ConsensusFork::altair, cfg); }),
      "");

  using K = rest_bodies::BodyErrorKind;
  struct Case {
    const char* what;
    Bytes body;
    ConsensusFork fork;
    K kind;
    std::string text;
  };
  LcFinalityUpdate<LCF::Deneb> deneb;
  // An electra slot inside the Deneb type, for the check after the loop that finality updates obey
  // the same rule as bootstraps.
  deneb.attested_header.beacon.slot = slotIn(ConsensusFork::electra);
  // The rows also fix the order of the checks. An empty phase0 body reports the fork, so the fork
  // is looked at before the bytes. Altair and bellatrix share a type, so an altair slot announced
  // as bellatrix is caught only by the header comparison. The largest slot falls into heze and
  // contradicts both the type and the announced fork, and the type is what gets reported.
  const Case cases[] = {
      {"phase0, empty body", {}, ConsensusFork::phase0, K::UnsupportedFork, "Unsupported fork: phase0"},
      {"empty altair",
       {},
       ConsensusFork::altair,
       K::MalformedPayload,
       "Malformed data: SSZ input of insufficient size"},
      {"altair slot announced bellatrix", bootstrapAt(slotIn(ConsensusFork::altair)), ConsensusFork::bellatrix,
       K::InconsistentHeader, "Inconsistent forks (header: bellatrix, data: altair)"},
      {"largest slot", bootstrapAt(UINT64_MAX), ConsensusFork::altair, K::InconsistentKind,
       "Inconsistent forks (kind: Altair, data: heze)"},
  };
  for (const auto& c : cases) {
    auto r = rest_bodies::sszObject<ForkedLightClientBootstrap>(c.body, c.fork, cfg);
    ASSERT_TRUE(r.isErr()) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(decodingText([&] { decodeSszLightClientObject<ForkedLightClientBootstrap>(c.body, c.fork, cfg); }),
              c.text)
        << c.what;
  }
  EXPECT_EQ(decodingText([&] {
              decodeSszLightClientObject<ForkedLightClientFinalityUpdate>(ssz_serialization::encode(deneb),
                                                                          ConsensusFork::deneb, cfg);
            }),
            "Inconsistent forks (kind: Deneb, data: electra)");
  // A default-constructed update holds no data and is refused even though no fork was announced to
  // compare it with.
  EXPECT_EQ(rest_bodies::forkConsistency(ForkedLightClientUpdate{}, cfg, std::nullopt).error().kind, K::InvalidData);
  EXPECT_EQ(decodingText([&] { checkForkConsistency(ForkedLightClientUpdate{}, cfg, std::nullopt); }), "Invalid data");
}

results::Opt<vesmar::ContentTypeData> contentType(std::string_view text) {
  // The result is wrapped as an optional because decodeBytes also accepts a missing header, which
  // the tests pass as none.
  auto c = vesmar::getContentType(text);
  EXPECT_TRUE(c.isOk()) << text;
  return results::some(c.value());
}

using UpdateList = std::vector<ForkedLightClientUpdate>;

TEST(JsonBodies, ContentTypeDecidesBeforeTheBodyIsRead) {
  // This body is a valid empty list of updates but not a valid error message, so one input serves
  // both the passing and the failing decode below.
  const std::string_view body = "[]";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  using E = JsonBodyError;
  struct Case {
    std::optional<std::string> ct;
    std::optional<E> error;  // none when the empty list decodes
  };
  // A missing header counts as JSON, and letter case and parameters do not matter. A wildcard in
  // either half is an incorrect type, while a complete type other than application/json is an
  // unsupported one.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"APPLICATION/JSON; charset=x", std::nullopt},
      {"*/*", E::IncorrectContentType},
      {"application/*", E::IncorrectContentType},
      {"*/json", E::IncorrectContentType},
      {"application/octet-stream", E::UnsupportedContentType},
      {"text/json", E::UnsupportedContentType},
  };
  for (const auto& c : cases) {
    auto r = decodeBytes(std::type_identity<UpdateList>{}, bytes,
                         c.ct ? contentType(*c.ct) : results::Opt<vesmar::ContentTypeData>(results::none()));
    // Success is mapped to an empty optional, so passing and failing rows share one comparison.
    EXPECT_EQ(r.isErr() ? std::optional<E>(r.error()) : std::nullopt, c.error) << c.ct.value_or("none");
    auto e = decodeBytes(std::type_identity<RestErrorMessage>{}, bytes,
                         c.ct ? contentType(*c.ct) : results::Opt<vesmar::ContentTypeData>(results::none()));
    // The same Content-Type rules hold for the error message, whose reading fails on "[]".
    EXPECT_EQ(e.error(), c.error.value_or(E::Serialization)) << c.ct.value_or("none");
  }
  // Four ways to be no finality update: no text at all, an array for an object, a fork without
  // light client data, and a capella object with nothing in it. The last puts data before version,
  // so the reader also meets the payload before it knows the fork.
  for (const std::string body : {"", "[]", R"({"version":"phase0","data":{}})", R"({"data":{},"version":"capella"})"}) {
    auto r = decodeBytes(std::type_identity<ForkedLightClientFinalityUpdate>{},
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                         results::none());
    ASSERT_TRUE(r.isErr()) << body;
    EXPECT_EQ(r.error(), E::Serialization) << body;
  }
}

TEST(RestErrorMessage, CodeAndMessageRules) {
  struct Case {
    std::string json;
    std::string error;  // the reader's message, "" when it reads
    int64_t code = 0;
  };
  // A code may be a number or a string. In a string, underscores are skipped and a plus sign is
  // allowed, so "4_04" reads as 404, but a leading space is a format error. "-1" is well formed
  // and fails on its value, whereas twenty nines exceed 64 bits and fail on format. code and
  // statusCode fill the same field, so having both counts as a duplicate. When code and message
  // are both missing, code is reported.
  const Case cases[] = {
      {R"({"code":404,"message":"x"})", "", 404},
      {R"({"message":"x","code":"500","extra":{"a":[1,{"b":2}]}})", "", 500},
      {R"({"code":"4_04","message":"x"})", "", 404},
      {R"({"code":"+7","message":"x"})", "", 7},
      {R"({"code":-0,"message":"x"})", "", 0},
      {R"({"code":" 404","message":"x"})", "Invalid `code` field format"},
      {R"({"code":"-1","message":"x"})", "Invalid `code` field value"},
      {R"({"code":-1,"message":"x"})", "Invalid `code` field value"},
      {R"({"code":"99999999999999999999","message":"x"})", "Invalid `code` field format"},
      {R"({"code":1.5,"message":"x"})", "unknown character"},
      {R"({"code":null,"message":"x"})", "string expected"},
      {R"({"code":1,"code":2,"message":"x"})", "Multiple `code` fields found"},
      // The shape of servers that name the status "statusCode".
      {R"({"statusCode":500,"error":"Internal Server Error","message":"x"})", "", 500},
      {R"({"code":1,"statusCode":2,"message":"x"})", "Multiple `code` fields found"},
      {R"({"code":1})", "Missing or invalid `message` value"},
      {R"({})", "Missing or invalid `code` value"},
      {R"({"code":1,"message":"x","stacktraces":null})", "'[' expected"},
      {R"([])", "'{' expected"},
  };
  for (const auto& c : cases) {
    std::string error;
    RestErrorMessage m;
    try {
      m = readRestErrorMessage(c.json);
    } catch (const serialization::SerializationError& e) {
      // The reader's exception is turned into text with a placeholder for the file name, so the
      // rows need only give a part of it, which is searched for below.
      error = e.formatMsg("<data>");
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.json;
      EXPECT_EQ(m.code, c.code) << c.json;
      EXPECT_EQ(m.message, "x");
      EXPECT_FALSE(m.stacktraces.has_value());
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.json << " gave " << error;
    }
  }
  auto traces = readRestErrorMessage(R"({"code":1,"message":"x","stacktraces":[]})");
  // An empty array is kept apart from an absent field: here the optional is set, while the rows
  // above without the field leave it unset.
  ASSERT_TRUE(traces.stacktraces.has_value());
  EXPECT_TRUE(traces.stacktraces->empty());
}

TEST(TraceJson, LightClientValuesInTheDefaultForm) {
  LcHeader<LCF::Altair> altair;
  altair.beacon.slot = 5;
  altair.beacon.proposer_index = 3;
  altair.beacon.parent_root.data[0] = 0xab;
  const std::string zeros(64, '0');
  // Roots are bare hex without 0x and integers are unquoted. A root has 64 digits; parent_root
  // starts with ab, so two of the zeros are dropped from its tail.
  EXPECT_EQ(json_serialization::encode(altair), R"({"beacon":{"slot":5,"proposer_index":3,"parent_root":"ab)" +
                                                    zeros.substr(2) + R"(","state_root":")" + zeros +
                                                    R"(","body_root":")" + zeros + R"("}})");

  LcOptimisticUpdate<LCF::Electra> u;
  u.attested_header.execution.fee_recipient.data[19] = 0x0f;
  // This value needs more than 64 bits and is expected as a quoted decimal string, unlike the
  // smaller integers around it.
  u.attested_header.execution.base_fee_per_gas = uint256::parse<256>("12345678901234567890123");
  u.attested_header.execution.blob_gas_used = 9;
  // Bit fields are written as an array of byte values, so 0x81 shows up as 129.
  u.sync_aggregate.sync_committee_bits.bytes[0] = 0x81;
  // The largest uint64 must appear with all its digits and unquoted, neither rounded nor negative.
  u.signature_slot = 18446744073709551615u;
  const std::string text = json_serialization::encode(u);
  // Only fragments are compared, as the full text is long. Several span neighbouring fields, so
  // they pin the field order too. The fee recipient, unlike a root, carries 0x: 38 zeros and 0f
  // make its 20 bytes.
  for (const std::string& part : std::vector<std::string>{
           R"("fee_recipient":"0x)" + std::string(38, '0') + R"(0f")",
           R"("logs_bloom":{"data":[0,0,)",
           R"("extra_data":"0x","base_fee_per_gas":"12345678901234567890123",)",
           R"("withdrawals_root":")" + zeros + R"(","blob_gas_used":9,"excess_blob_gas":0},"execution_branch":[")" +
               zeros + R"(",")",
           R"("sync_aggregate":{"sync_committee_bits":{"bytes":[129,0,)",
           R"(0]},"sync_committee_signature":")" + std::string(192, '0') +
               R"("},"signature_slot":18446744073709551615})",
       })
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nnot in " << text;
  EXPECT_EQ(text.find(' '), std::string::npos);

  SyncCommittee c;
  // Marking the second key shows where the first one ends: a key is 48 bytes, thus 96 digits.
  c.pubkeys.data[1].data[0] = 0xff;
  const std::string committee = json_serialization::encode(c);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(committee.rfind(R"({"pubkeys":{"data":[")" + std::string(96, '0') + R"(","ff)", 0), 0u) << committee;
}

}  // namespace
}  // namespace beacon_chain
