// REST JSON bodies of light-client objects: bodies written by @lodestar/types
// for every fork, and the texts of the field readers.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "beacon_chain/spec/eth2_apis/eth2_rest_json_serialization.hpp"
#include "beacon_chain/spec/eth2_apis/eth2_rest_serialization.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace beacon_chain {
namespace {

using namespace rest_detail;

// Decodes one body, checks which layout it chose, then compares the SSZ encoding of the decoded
// value with the expected bytes, so any member that was misread shows up as a byte difference. The
// ASSERT macros leave only this helper, so a bad line does not stop the caller's loop. The second
// lambda runs when the decoded object holds no layout at all, and fails the test.
template <class Forked>
void checkRoundTrip(const std::string& json, const std::vector<uint8_t>& ssz, LCF expectedKind) {
  auto r = decodeVersionedLcObject<Forked>(json);
  ASSERT_TRUE(r.isOk()) << r.error();
  ASSERT_EQ(r.value().kind(), expectedKind);
  r.value().visit([&](auto, const auto& v) { EXPECT_EQ(ssz_serialization::encode(v), ssz); }, [] { FAIL(); });
}

// The node script prints one object per line as four parts: version, object kind, SSZ bytes in
// hex, and the JSON body. Each line is decoded on its own and compared with the hex beside it.
TEST(LightClientRestInterop, LodestarBodiesOfEveryForkDecodeToTheirSszBytes) {
  const auto res = svptest::runNode("lc_json_gen.mjs", {"5", "3"});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  std::istringstream in(res.out);
  std::string line;
  std::map<std::string, int> seen;
  // Versions that brought no new light-client layout decode to the one before: bellatrix to
  // Altair, fulu to Electra, heze to Gloas. A version that is not in this map makes at() throw,
  // which ends the test.
  const std::map<std::string, LCF> kindOf = {
      {"altair", LCF::Altair},   {"bellatrix", LCF::Altair}, {"capella", LCF::Capella}, {"deneb", LCF::Deneb},
      {"electra", LCF::Electra}, {"fulu", LCF::Electra},     {"gloas", LCF::Gloas},     {"heze", LCF::Gloas}};
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string version, kind, hex, json;
    ls >> version >> kind >> hex;
    // The body is the rest of the line and may contain spaces, so it is read with getline and not
    // with >>. std::ws first drops the blank that follows the hex.
    std::getline(ls >> std::ws, json);
    SCOPED_TRACE(version + " " + kind);
    const auto ssz = svptest::fromHex(hex);
    const LCF k = kindOf.at(version);
    // The kind name picks the template argument. The last branch takes every remaining name as an
    // optimistic update.
    if (kind == "LightClientBootstrap") checkRoundTrip<ForkedLightClientBootstrap>(json, ssz, k);
    else if (kind == "LightClientUpdate") checkRoundTrip<ForkedLightClientUpdate>(json, ssz, k);
    else if (kind == "LightClientFinalityUpdate") checkRoundTrip<ForkedLightClientFinalityUpdate>(json, ssz, k);
    else checkRoundTrip<ForkedLightClientOptimisticUpdate>(json, ssz, k);
    ++seen[version + kind];
  }
  // Eight versions times four kinds make 32 distinct keys. A repeated pair does not raise the
  // size, so this also fails when the script leaves a pair out or prints nothing.
  EXPECT_EQ(seen.size(), 32u);
}

// The 64-bit reader takes leading zeros ("007" is 7) and goes up to 18446744073709551615; one more
// is an overflow. A sign, a hex prefix or a blank is a non-decimal character, and empty text has
// an error of its own.
TEST(LightClientRest, DecimalReaders) {
  const struct {
    std::string_view text;
    std::string expect;  // the value, or the error text
  } u64[] = {
      {"007", "7"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "Integer overflow: 18446744073709551616"},
      {"99999999999999999999", "Integer overflow: 99999999999999999999"},
      {"-1", "Non-decimal character encountered: -1"},
      {"0x10", "Non-decimal character encountered: 0x10"},
      {" 1", "Non-decimal character encountered:  1"},
      {"", "Missing decimal value: "},
  };
  for (const auto& c : u64) {
    auto r = decimalU64FromText(c.text);
    // One column serves both outcomes: a value is turned back into digits, an error into its
    // message. That is why "007" is expected as "7".
    EXPECT_EQ(r ? std::to_string(r.value()) : toString(r.error()), c.expect) << c.text;
    if (!r) {
      // The decimal part is copied from the error itself, so this comparison pins down the kind
      // and the untouched input text; the exact decimal reason is already covered by the message
      // above.
      EXPECT_EQ(r.error(), (RestTextError{RestTextErrorKind::Decimal, r.error().decimal, std::string(c.text)}));
    }
  }
  // The largest 256-bit number, and below it that number plus one, which no longer fits.
  const std::string max256 = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  const std::string over256 = "115792089237316195423570985008687907853269984665640564039457584007913129639936";
  const std::string bad = "UInt256 value should be a valid decimal string";
  // Empty text is accepted here, while the 64-bit reader reports a missing value for it.
  EXPECT_TRUE(decimalU256FromText("").isOk());
  EXPECT_EQ(decimalU256FromText("00").value(), ssz_serialization::UInt256{});
  // Limb 0 is the least significant one, so a small number such as 258 sits there whole.
  EXPECT_EQ(decimalU256FromText("258").value().limbs[0], 258u);
  auto m = decimalU256FromText(max256);
  ASSERT_TRUE(m.isOk());
  for (auto l : m.value().limbs) EXPECT_EQ(l, ~uint64_t{0});
  // Overflow, prefixes and exponents all end in the same message. The last text is the maximum
  // with a zero appended, a value ten times too large.
  for (const std::string& t : {over256, std::string("0x10"), std::string("0b1"), std::string("1e3"), max256 + "0"})
    EXPECT_EQ(toString(decimalU256FromText(t).error()), bad) << t;
}

// The lenient reader has no error result and returns the bytes it got. After a prefix a lone digit
// becomes the high half of a last byte ("0xabc" gives ab c0), whereas "abc" without one drops it.
// The first non-hex character ends the bytes: "0x12z34" gives only 12.
TEST(LightClientRest, LenientExtraDataAndForkNames) {
  const struct {
    std::string_view text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0x", {}},       {"0xabc", {0xab, 0xc0}}, {"abc", {0xab}}, {"0x12z34", {0x12}},
      {"0x1z", {0x10}}, {"x12", {0x12}},         {"a", {}},       {"0XAbCd", {0xab, 0xcd}},
  };
  for (const auto& c : cases) EXPECT_EQ(lenientHexBytes(c.text), c.bytes) << c.text;

  // Fork names match in any letter case, but blanks are not trimmed, and the error keeps the text
  // exactly as given.
  EXPECT_EQ(consensusForkFromText("Capella").value(), ConsensusFork::capella);
  EXPECT_EQ(consensusForkFromText("HEZE").value(), ConsensusFork::heze);
  EXPECT_EQ(consensusForkFromText(" capella").error(), (RestTextError{RestTextErrorKind::UnknownFork, {}, " capella"}));
  EXPECT_EQ(toString(consensusForkFromText(" capella").error()), "Invalid or unknown consensus fork:  capella");
  EXPECT_EQ(toString(consensusForkFromText("").error()), "Invalid or unknown consensus fork: ");
}

// An optimistic update body with one member replaced.
std::string optimisticBody(const std::string& version, const std::string& slot = "\"5\"",
                           const std::string& parentRoot = "\"0x" + std::string(64, '1') + "\"",
                           const std::string& signature = "\"0x" + std::string(192, 'a') + "\"") {
  // The slot, parent root and signature go in as raw JSON, so callers bring their own quotes; this
  // is what lets a test pass a bare number. The version is quoted here. The digit counts are twice
  // the byte sizes: 64 for a 32-byte digest, 128 for the 64-byte bits, 192 for the 96-byte
  // signature.
  return "{\"version\":\"" + version + "\",\"data\":{\"attested_header\":{\"beacon\":{\"slot\":" + slot +
         ",\"proposer_index\":\"1\",\"parent_root\":" + parentRoot + ",\"state_root\":\"0x" + std::string(64, '2') +
         "\",\"body_root\":\"0x" + std::string(64, '3') + "\"}},\"sync_aggregate\":{\"sync_committee_bits\":\"0x" +
         std::string(128, 'f') + "\",\"sync_committee_signature\":" + signature + "},\"signature_slot\":\"6\"}}";
}

// A valid body comes first, so that the failures below can be put down to the one member that was
// changed.
TEST(LightClientRest, EnvelopeAndValueErrors) {
  using F = ForkedLightClientOptimisticUpdate;
  auto good = decodeVersionedLcObject<F>(optimisticBody("bellatrix"));
  ASSERT_TRUE(good.isOk()) << good.error();
  EXPECT_EQ(good.value().data<LCF::Altair>().attested_header.beacon.parent_root.data[0], 0x11);

  using K = LcJsonErrorKind;
  // Three kinds of failure are kept apart. "phase0" is a real fork without light-client data, so
  // it is unsupported. A bad member under a supported fork is an incorrect format, and the message
  // names the layout. A missing data member, an unknown fork name or a body that is no object is
  // malformed.
  const struct {
    std::string body;
    K kind;
    std::string error;  // empty: the reader's own text
  } cases[] = {
      {optimisticBody("phase0"), K::unsupportedFork, "Unsupported fork phase0"},
      {optimisticBody("altair", "5"), K::incorrectFormat, "Incorrect format (Altair)"},
      {optimisticBody("altair", "\"18446744073709551616\""), K::incorrectFormat, "Incorrect format (Altair)"},
      {optimisticBody("altair", "\"5\"", "\"0x" + std::string(63, '1') + "\""), K::incorrectFormat,
       "Incorrect format (Altair)"},
      {optimisticBody("altair", "\"5\"", "\"0x" + std::string(62, '1') + "zz\""), K::incorrectFormat,
       "Incorrect format (Altair)"},
      {optimisticBody("altair", "\"5\"", "\"0x" + std::string(64, '1') + "\"", "\"0x" + std::string(190, 'a') + "\""),
       K::incorrectFormat, "Incorrect format (Altair)"},
      {"{\"version\":\"altair\"}", K::malformed, ""},
      {"{\"version\":\"nonsense\",\"data\":{}}", K::malformed, ""},
      {"[]", K::malformed, ""},
  };
  for (const auto& c : cases) {
    auto r = decodeVersionedLcObject<F>(c.body);
    ASSERT_TRUE(r.isErr()) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    // For malformed bodies only the kind is compared, since the message comes from the JSON
    // reader.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message, c.error) << c.body;
    }
  }
  // In a list the first bad element decides (an optimistic update is no
  // update); anything but an array is malformed.
  const auto list = "[" + optimisticBody("altair", "\"5\"") + "," + optimisticBody("phase0") + "]";
  // Both elements are bad, for different reasons, and the answer is the first one's format error.
  // The next check leaves phase0 alone in the list and gets the fork error.
  EXPECT_EQ(decodeVersionedLcUpdates(list).error(), (LcJsonError{K::incorrectFormat, "Incorrect format (Altair)"}));
  EXPECT_EQ(decodeVersionedLcUpdates("[" + optimisticBody("phase0") + "]").error(),
            (LcJsonError{K::unsupportedFork, "Unsupported fork phase0"}));
  EXPECT_EQ(decodeVersionedLcUpdates("{}").error().kind, K::malformed);
  // A digest longer than 64 digits keeps the first 64.
  auto longer = decodeVersionedLcObject<F>(optimisticBody("altair", "\"5\"", "\"0X" + std::string(64, 'A') + "ff\""));
  ASSERT_TRUE(longer.isOk());
  // Byte 31 is made of digits 63 and 64, which are "AA"; had the tail been kept instead, it would
  // be ff. The same body shows that a "0X" prefix and capital digits are read.
  EXPECT_EQ(longer.value().data<LCF::Altair>().attested_header.beacon.parent_root.data[31], 0xaa);
}

// The two sizes are varied separately, so each refusal has a single cause.
TEST(LightClientRest, OverlongExtraDataAndBranchesAreRefused) {
  // A capella header whose extra_data holds 33 bytes, then one with 32.
  auto body = [](size_t extraBytes, size_t branchLen) {
    std::string branch;
    // The comma goes before every entry but the first, which keeps the array valid JSON for any
    // length, zero included.
    for (size_t i = 0; i < branchLen; ++i) branch += std::string(i ? "," : "") + "\"0x" + std::string(64, '0') + "\"";
    const std::string d = "\"0x" + std::string(64, '0') + "\"";
    return "{\"version\":\"capella\",\"data\":{\"attested_header\":{\"beacon\":{\"slot\":\"1\",\"proposer_index\":"
           "\"1\","
           "\"parent_root\":" +
           d + ",\"state_root\":" + d + ",\"body_root\":" + d +
           "},\"execution\":{"
           "\"parent_hash\":" +
           d + ",\"fee_recipient\":\"0x" + std::string(40, '0') + "\",\"state_root\":" + d + ",\"receipts_root\":" + d +
           ",\"logs_bloom\":\"0x" + std::string(512, '0') + "\",\"prev_randao\":" + d +
           ",\"block_number\":\"1\",\"gas_limit\":\"1\",\"gas_used\":\"1\",\"timestamp\":\"1\",\"extra_data\":\"0x" +
           std::string(2 * extraBytes, 'e') + "\",\"base_fee_per_gas\":\"7\",\"block_hash\":" + d +
           ",\"transactions_root\":" + d + ",\"withdrawals_root\":" + d + "},\"execution_branch\":[" + branch +
           "]},\"sync_aggregate\":{\"sync_committee_bits\":\"0x" + std::string(128, '0') +
           "\",\"sync_committee_signature\":\"0x" + std::string(192, '0') + "\"},\"signature_slot\":\"2\"}}";
  };
  using F = ForkedLightClientOptimisticUpdate;
  // 32 bytes is the longest extra_data taken. The branch has three entries where the layout holds
  // four, and a shorter list is accepted.
  auto ok = decodeVersionedLcObject<F>(body(32, 3));
  ASSERT_TRUE(ok.isOk()) << ok.error();
  // This refers into the decoded result, so ok must outlive it.
  const auto& h = ok.value().data<LCF::Capella>().attested_header;
  EXPECT_EQ(h.execution.extra_data.data.size(), 32u);
  EXPECT_EQ(h.execution.base_fee_per_gas.limbs[0], 7u);
  const LcJsonError capella{LcJsonErrorKind::incorrectFormat, "Incorrect format (Capella)"};
  // 33 bytes with a branch of the right length: extra_data alone is to blame. The next line has a
  // short extra_data and one branch entry too many.
  EXPECT_EQ(decodeVersionedLcObject<F>(body(33, 4)).error(), capella);
  EXPECT_EQ(decodeVersionedLcObject<F>(body(1, 5)).error(), capella);
}

}  // namespace
}  // namespace beacon_chain

namespace beacon_chain {
namespace {

// Empty text stands for a request without the header. Any other text in the table has to parse,
// because expect is called on the result.
results::Opt<vesmar::ContentTypeData> contentType(std::string_view text) {
  if (text.empty()) return results::none();
  return results::some(vesmar::getContentType(text).expect("content type"));
}

// Two readers of the same header are compared. decodeMediaType refuses a missing header and
// wildcards, and passes on any concrete type with its letter case kept and its parameters dropped.
// decodeBytes treats a missing header like JSON, refuses wildcards as incorrect, and refuses
// concrete types other than JSON as unsupported.
TEST(LightClientRest, MediaTypesAndForkHeaders) {
  const struct {
    std::string_view contentType;
    std::string mediaType;  // decodeMediaType: the media type or the error
    JsonBodyError bytes;    // decodeBytes of a bad body: the error
  } cases[] = {
      {"", "Missing or incorrect Content-Type", JsonBodyError::Serialization},
      {"*/*", "Missing or incorrect Content-Type", JsonBodyError::IncorrectContentType},
      {"application/*", "Missing or incorrect Content-Type", JsonBodyError::IncorrectContentType},
      {"*/json", "Missing or incorrect Content-Type", JsonBodyError::IncorrectContentType},
      {"Application/JSON; charset=utf-8", "Application/JSON", JsonBodyError::Serialization},
      {"application/octet-stream", "application/octet-stream", JsonBodyError::UnsupportedContentType},
      {"text/plain", "text/plain", JsonBodyError::UnsupportedContentType},
  };
  // The envelope is complete but the inner header has no members, so decoding must fail. A
  // Serialization error therefore shows that the content type was let through and the body was
  // read.
  const std::string body = R"({"version":"deneb","data":{"header":{}}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    auto m = decodeMediaType(contentType(c.contentType));
    EXPECT_EQ(m ? m.value().media + "/" + m.value().subtype : std::string(errorText(m.error())), c.mediaType);
    auto b =
        decodeBytes(std::type_identity<ForkedLightClientBootstrap>{},
                    std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), contentType(c.contentType));
    ASSERT_TRUE(b.isErr());
    EXPECT_EQ(b.error(), c.bytes);
  }
  for (std::string_view ok : {"deneb", "Deneb", "DENEB"})
    EXPECT_EQ(decodeString(std::type_identity<ConsensusFork>{}, ok).value(), ConsensusFork::deneb);
  // phase0 is a valid value for a fork header, although light-client bodies of that fork are
  // refused.
  EXPECT_EQ(decodeString(std::type_identity<ConsensusFork>{}, "phase0").value(), ConsensusFork::phase0);
  // Every bad name gets the same fixed message without the input in it. The error is a C string,
  // hence the comparison by content.
  for (std::string_view bad : {"", " deneb", "deneb2"})
    EXPECT_STREQ(decodeString(std::type_identity<ConsensusFork>{}, bad).error(),
                 "Unsupported or invalid beacon block fork version");
}

}  // namespace
}  // namespace beacon_chain

namespace beacon_chain {
namespace {

// Found by fuzzing: an error whose reader keeps its text for formatMsg came
// back empty.
TEST(LightClientRest, MissingEnvelopeMemberGivesAText) {
  // The body is 30 characters long, so the position in the expected message is its end: a missing
  // member is noticed only after the whole object has been read.
  auto r = decodeVersionedLcObject<ForkedLightClientOptimisticUpdate>(R"({"resvion":"altair","data":{}})");
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(),
            (LcJsonError{LcJsonErrorKind::malformed,
                         "<data>(1, 30) Not all required fields were specified when reading 'VersionedData'"}));
}

}  // namespace
}  // namespace beacon_chain
