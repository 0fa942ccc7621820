// The decoders of states, block bodies, signed blocks, payloads and
// requests on malformed input: one crafted input per row and the exact
// error; a failed decode into a hashed state leaves caches that describe
// what it holds; forged lengths allocate nothing beyond the input.

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>

#include "beacon_chain/spec/datatypes/heze.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;

namespace {

using Bytes = std::vector<uint8_t>;

// Decodes bytes into a fresh T and reports the outcome as text, so a table row can compare one
// string: the error's message, or "ok" when nothing is thrown. Just the two exception types below
// become text; anything else, such as std::bad_alloc, leaves the function.
template <class T>
std::string decodeError(const Bytes& bytes) {
  // On the heap because T may be a whole beacon state, whose fixed-size arrays alone take
  // megabytes (2687377 bytes encoded for phase0).
  auto v = std::make_unique<T>();
  try {
    ssz::readSszValue(bytes, *v);
  } catch (const ssz::MalformedSszError& e) {
    return e.what();
  } catch (const ssz::SszSizeMismatchError& e) {
    // The size mismatch message includes a file name; the "x" passed here is why the expected
    // strings end in "file x".
    return e.formatMsg("x");
  }
  return "ok";
}

// Builds the valid input that rows then damage: a default T, changed by fill when one is given,
// and encoded. An empty std::function tests false, so calling without an argument encodes the
// default value.
template <class T>
Bytes encoded(const std::function<void(T&)>& fill = {}) {
  auto v = std::make_unique<T>();
  if (fill) fill(*v);
  return ssz::encode(*v);
}

// Reads a 4-byte SSZ offset in host byte order, which matches the format's little-endian order on
// a little-endian machine. There is no bounds check: pos + 4 must not exceed b.size().
uint32_t offsetAt(const Bytes& b, size_t pos) {
  uint32_t v;
  std::memcpy(&v, b.data() + pos, 4);
  return v;
}
// Overwrites four bytes in place, so the input keeps its length and the other offsets stay as they
// were. A row can therefore break one offset at a time.
void putOffset(Bytes& b, size_t pos, uint32_t v) { std::memcpy(b.data() + pos, &v, 4); }

// Inserts n bytes at the end of variable-size field k of a container of type
// T and moves the offsets of the fields after it.
template <class T>
Bytes growField(Bytes b, size_t k, size_t n, uint8_t fill = 0) {
  // varPositions holds where each variable-size field's offset sits in the fixed part, in field
  // order, so k counts variable-size fields and not all fields.
  constexpr auto pos = ssz::SszCodec<T>::Layout::varPositions;
  // A field ends where the next one starts, and the last ends with the input. This has to be read
  // before the insertion, while the offsets still describe b.
  const size_t end = k + 1 < pos.size() ? offsetAt(b, pos[k + 1]) : b.size();
  b.insert(b.begin() + static_cast<ptrdiff_t>(end), n, fill);
  // The offset slots lie in the fixed part, ahead of the inserted bytes, so their positions still
  // hold. Growing field 1 of a capella payload by 8 leaves its own offset alone and adds 8 to that
  // of field 2; without this the new bytes would fall to the following field.
  for (size_t j = k + 1; j < pos.size(); ++j) putOffset(b, pos[j], offsetAt(b, pos[j]) + uint32_t(n));
  return b;
}

// One case of a table: what labels a failure, run builds the input and decodes it, expected is the
// exact text decodeError should give.
struct Row {
  const char* what;
  std::function<std::string()> run;
  const char* expected;
};

// Uses EXPECT, so a failing row does not stop the later ones. The rows run before this returns,
// which lets their lambdas capture the calling test's locals by reference.
void runTable(const std::vector<Row>& rows) {
  for (const auto& r : rows) EXPECT_EQ(r.run(), r.expected) << r.what;
}

TEST(SszStateDecoding, EdgeTable) {
  using P0 = bc::phase0::BeaconState;
  using GDb = bc::gloas::GloasBeaconStateNoImmutableValidators;
  using HDb = bc::heze::HezeBeaconStateNoImmutableValidators;
  // Generic over the state type, so the same filler serves the full validator of 121 bytes and the
  // database form of 73. It adds a balance along with the validator to keep the two lists equally
  // long.
  const auto oneValidator = [](auto& s) {
    s.validators.add({});
    s.balances.add(1);
  };
  // In both state types used with growField here, variable-size field 2 is the validator list. One
  // extra byte after a single validator gives 121 + 1 = 122, or 73 + 1 = 74, neither a multiple of
  // the element size.
  runTable({
      {"phase0 fixed part only, every list empty", [] { return decodeError<P0>(encoded<P0>()); }, "ok"},
      {"phase0 one byte short",
       [] {
         auto b = encoded<P0>();
         b.pop_back();
         return decodeError<P0>(b);
       },
       "SSZ BeaconState: input of insufficient size"},
      {"phase0 first offset",
       [] {
         auto b = encoded<P0>();
         // The first offset must equal the size of the fixed part. 524464 is the slot of that
         // first offset, and 2687376 is one less than the 2687377 bytes that the fixed part takes.
         putOffset(b, 524464, 2687376);
         return decodeError<P0>(b);
       },
       "SSZ BeaconState: object dynamic portion starts at invalid offset"},
      {"gloas database state given to heze", [] { return decodeError<HDb>(encoded<GDb>()); },
       "SSZ HezeBeaconStateNoImmutableValidators: object dynamic portion starts at invalid offset"},
      {"phase0 validator of 122 bytes", [&] { return decodeError<P0>(growField<P0>(encoded<P0>(oneValidator), 2, 1)); },
       "SSZ size mismatch, element 121, actual 122, type HashList[base.Validator, 1099511627776'i64], file x"},
      {"gloas validator of 74 bytes",
       [&] { return decodeError<GDb>(growField<GDb>(encoded<GDb>(oneValidator), 2, 1)); },
       "SSZ size mismatch, element 73, actual 74, type HashSeq[base.ValidatorStatusCapella], file x"},
      {"slashed byte 2",
       [&] {
         auto b = encoded<P0>(oneValidator);
         // 524552 is the slot of the validator list's offset. Within a validator, 48 bytes of
         // public key, 32 of withdrawal credentials and 8 of effective balance come before the
         // slashed flag, which may be 0 or 1.
         b[offsetAt(b, 524552) + 48 + 32 + 8] = 2;
         return decodeError<P0>(b);
       },
       "SSZ bool: invalid boolean value"},
      {"justification bits 0x10",
       [] {
         auto b = encoded<P0>();
         // The bits are a vector of four, so bits 0 to 3 of this byte may be set. 0x10 sets bit 4,
         // which is padding and must be zero.
         b[2687256] = 0x10;
         return decodeError<P0>(b);
       },
       "SSZ JustificationBits: incorrect size"},
  });
  // These sizes anchor the numbers in the table. With every list empty the phase0 encoding is its
  // fixed part alone, so dropping one byte is enough to make it too short.
  EXPECT_EQ(encoded<P0>().size(), 2687377u);
  EXPECT_EQ(encoded<GDb>().size(), 3134845u + 224);  // the bid's own fixed part follows
  EXPECT_EQ(offsetAt(encoded<GDb>(), 524464), 3134845u);
  // Heze's fixed part is 92 bytes shorter than that of gloas (3134845 - 3134753), so the first
  // offset alone tells the two database forms apart, as the row that feeds one to the other
  // expects.
  EXPECT_EQ(offsetAt(encoded<HDb>(), 524464), 3134753u);
}

// Limits are tested on both sides: the longest accepted list and the one an element longer, such
// as 4096 and 4097 commitments. The gloas row with 17 proposer slashings shows that the deneb
// limit of 16 does not carry over.
TEST(SszBlockDecoding, EdgeTable) {
  using Capella = bc::capella::TrustedBeaconBlockBody;
  using Deneb = bc::deneb::TrustedBeaconBlockBody;
  using Electra = bc::electra::TrustedBeaconBlockBody;
  using Gloas = bc::gloas::TrustedBeaconBlockBody;
  using Heze = bc::heze::TrustedBeaconBlockBody;
  using Signed = bc::electra::TrustedSignedBeaconBlock;
  // Returns a generic lambda so that one helper fills the body of any fork. n is captured by value
  // because the inner lambda outlives this call.
  const auto slashings = [](size_t n) { return [n](auto& b) { b.proposer_slashings.data.resize(n); }; };
  runTable({
      {"capella body of 387 bytes", [] { return decodeError<Capella>(Bytes(387)); },
       "SSZ TrustedBeaconBlockBody: input of insufficient size"},
      {"capella first offset 384",
       [] {
         auto b = encoded<Capella>();
         // The first offset follows 96 bytes of signature, 72 of eth1 data and 32 of graffiti,
         // hence slot 200. The capella fixed part is 388 bytes, so 384 would point into it.
         putOffset(b, 200, 384);
         return decodeError<Capella>(b);
       },
       "SSZ TrustedBeaconBlockBody: object dynamic portion starts at invalid offset"},
      {"capella changes offset past the end",
       [] {
         auto b = encoded<Capella>();
         // The changes list is the last field and empty, so its valid offset already equals
         // b.size(). One more is the smallest value past the end.
         putOffset(b, 384, uint32_t(b.size() + 1));
         return decodeError<Capella>(b);
       },
       "SSZ TrustedBeaconBlockBody: field offset points past the end of the input"},
      {"capella offset below the one before",
       [] {
         auto b = encoded<Capella>();
         // Neighbouring empty fields share the same offset, which is valid. Taking one off makes
         // the field at slot 216 start before the field at slot 212.
         putOffset(b, 216, offsetAt(b, 212) - 1);
         return decodeError<Capella>(b);
       },
       "SSZ TrustedBeaconBlockBody: field offsets are not monotonically increasing"},
      {"deneb 16 proposer slashings", [&] { return decodeError<Deneb>(encoded<Deneb>(slashings(16))); }, "ok"},
      {"deneb 17 proposer slashings", [&] { return decodeError<Deneb>(encoded<Deneb>(slashings(17))); },
       "SSZ List[base.TrustedProposerSlashing, 16'i64]: length exceeds list limit"},
      {"gloas 17 proposer slashings", [&] { return decodeError<Gloas>(encoded<Gloas>(slashings(17))); }, "ok"},
      {"deneb 4096 commitments",
       [] { return decodeError<Deneb>(encoded<Deneb>([](auto& b) { b.blob_kzg_commitments.data.resize(4096); })); },
       "ok"},
      {"deneb 4097 commitments",
       [] { return decodeError<Deneb>(encoded<Deneb>([](auto& b) { b.blob_kzg_commitments.data.resize(4097); })); },
       "SSZ KzgCommitments: length exceeds list limit"},
      {"deneb commitments of 100 bytes",
       [] {
         auto b = encoded<Deneb>([](auto& v) { v.blob_kzg_commitments.data.resize(2); });
         // The commitments are the last field of the deneb body, so bytes appended to the input
         // belong to them: 2 * 48 + 4 = 100, which is no multiple of 48.
         b.insert(b.end(), 4, 0);
         return decodeError<Deneb>(b);
       },
       "SSZ size mismatch, element 48, actual 100, type KzgCommitments, file x"},
      {"electra two attester slashings",
       [] { return decodeError<Electra>(encoded<Electra>([](auto& b) { b.attester_slashings.data.resize(2); })); },
       "SSZ List[electra.TrustedAttesterSlashing, 1'i64]: length exceeds list limit"},
      {"electra nine attestations",
       [] {
         return decodeError<Electra>(encoded<Electra>([](auto& b) {
           b.attestations.data.resize(9);
           // An SSZ bit list ends with a marker bit, so zero bits are encoded as the byte 1. With
           // no bytes at all the attestations would be malformed themselves, and the row is about
           // their number.
           for (auto& a : b.attestations.data) a.aggregation_bits.bytes = {1};
         }));
       },
       "SSZ List[electra.TrustedAttestation, 8'i64]: length exceeds list limit"},
      {"heze body: fixed part 320, no eth1 data or deposits",
       [] { return std::to_string(offsetAt(encoded<Heze>(), 128)) + " " + decodeError<Heze>(encoded<Heze>()); },
       "320 ok"},
      {"gloas empty bid range",
       [] {
         auto b = encoded<Gloas>();
         constexpr auto pos = ssz::SszCodec<Gloas>::Layout::varPositions;
         // Field 6 is the signed bid. Giving field 7 the same offset leaves the bid a range of
         // zero bytes; for a list that would mean empty, but a container needs at least its fixed
         // part.
         putOffset(b, pos[7], offsetAt(b, pos[6]));
         return decodeError<Gloas>(b);
       },
       "SSZ SignedExecutionPayloadBid: input of insufficient size"},
      {"gloas bid message of 223 bytes",
       [] {
         auto b = encoded<bc::gloas::SignedExecutionPayloadBid>();
         // The message comes last in the signed bid, so dropping the final byte leaves it 223 of
         // the 224 bytes of its fixed part, while the outer container still decodes.
         b.pop_back();
         return decodeError<bc::gloas::SignedExecutionPayloadBid>(b);
       },
       "SSZ ExecutionPayloadBid: input of insufficient size"},
      {"heze bid commitments at 224",
       [] {
         auto b = encoded<bc::heze::ExecutionPayloadBid>();
         // 224 is the fixed size of the gloas bid and would be right there. The heze bid has a
         // different fixed part, so the same offset must be refused.
         putOffset(b, 188, 224);
         return decodeError<bc::heze::ExecutionPayloadBid>(b);
       },
       "SSZ ExecutionPayloadBid: object dynamic portion starts at invalid offset"},
      {"payload_present 2",
       [] {
         auto b = encoded<bc::gloas::PayloadAttestation>();
         // Index 104: 64 bytes of aggregation bits, then the 32-byte block root and the 8-byte
         // slot of the data come before the flag.
         b[64 + 32 + 8] = 2;
         return decodeError<bc::gloas::PayloadAttestation>(b);
       },
       "SSZ bool: invalid boolean value"},
      {"signed block of 99 bytes", [] { return decodeError<Signed>(Bytes(99)); },
       "SSZ TrustedSignedBeaconBlock: input of insufficient size"},
      {"signed block message offset 96",
       [] {
         auto b = encoded<Signed>();
         // The fixed part is the 4-byte message offset and a 96-byte signature, so the message
         // must start at 100.
         putOffset(b, 0, 96);
         return decodeError<Signed>(b);
       },
       "SSZ TrustedSignedBeaconBlock: object dynamic portion starts at invalid offset"},
      {"message of 83 bytes",
       [] {
         auto b = encoded<Signed>();
         // 183 = 100 + 83. The block's own fixed part is 84 bytes (two 8-byte integers, two
         // 32-byte roots and the body offset), so the outer container passes and the message is
         // one byte short.
         b.resize(183);
         return decodeError<Signed>(b);
       },
       "SSZ TrustedBeaconBlock: input of insufficient size"},
      {"body offset 88",
       [] {
         auto b = encoded<Signed>();
         // The body offset sits 80 bytes into the message, at 100 + 80 = 180. It counts from the
         // start of the message, not of the input, so the valid value is 84.
         putOffset(b, 180, 88);
         return decodeError<Signed>(b);
       },
       "SSZ TrustedBeaconBlock: object dynamic portion starts at invalid offset"},
  });
}

// The root member is not part of the encoding, so decoding has to leave it as it was. Code that
// reuses a block object must not expect a decode to refresh or clear it.
TEST(SszBlockDecoding, SignedBlockKeepsItsRoot) {
  using Signed = bc::electra::TrustedSignedBeaconBlock;
  auto b = std::make_unique<Signed>();
  b->message.slot = 9;
  const auto bytes = ssz::encode(*b);
  auto v = std::make_unique<Signed>();
  // A pattern set before the decode shows whether the decoder touches the root; the slot check
  // below shows that the decode did write the message.
  v->root.data.fill(0xab);
  ssz::readSszValue(bytes, *v);
  EXPECT_EQ(v->message.slot, 9u);
  EXPECT_EQ(v->root.data[31], 0xab);
}

TEST(SszAttestationDecoding, BitsAndIndicesEdgeTable) {
  using A = bc::phase0::TrustedAttestation;
  // The attestation's fixed part is 228 bytes; its bits run to the end.
  const auto withBits = [](Bytes bits) {
    // The bits are the last field and here a single marker byte, so removing one byte leaves
    // exactly the fixed part, onto which the row's own bits are appended.
    auto b = encoded<A>([](auto& a) { a.aggregation_bits.bytes = {1}; });
    b.pop_back();
    b.insert(b.end(), bits.begin(), bits.end());
    return decodeError<A>(b);
  };
  // n bytes of 0xff with the last replaced; n must be at least 1 for back(). The highest set bit
  // of the last byte is the end marker: 257 bytes ending in 0x01 hold 256 * 8 = 2048 bits, the
  // limit, and ending in 0x03 hold 2049. A last byte of 0 has no marker.
  auto bits = [](size_t n, uint8_t last) {
    Bytes b(n, 0xff);
    b.back() = last;
    return b;
  };
  using EIdx = bc::electra::TrustedIndexedAttestation;
  using GIdx = bc::gloas::TrustedIndexedAttestation;
  runTable({
      {"257 bytes ending 0x01", [&] { return withBits(bits(257, 0x01)); }, "ok"},
      {"257 bytes ending 0x03", [&] { return withBits(bits(257, 0x03)); },
       "SSZ CommitteeValidatorsBits: incorrect size"},
      {"258 bytes", [&] { return withBits(bits(258, 0x01)); }, "SSZ MatchingListType: length exceeds list limit"},
      {"no bytes", [&] { return withBits({}); }, "SSZ CommitteeValidatorsBits: invalid empty value"},
      {"last byte 0", [&] { return withBits(bits(3, 0)); }, "SSZ CommitteeValidatorsBits: missing termination"},
      {"electra indices of 13 bytes",
       [] {
         auto b = encoded<EIdx>([](auto& a) { a.attesting_indices.data = {7}; });
         // One index takes 8 bytes, so five more give 13. The list is the last field, so no offset
         // has to move.
         b.insert(b.end(), 5, 0);
         return decodeError<EIdx>(b);
       },
       "SSZ size mismatch, element 8, actual 13, type List[system.uint64, 131072'i64], file x"},
      {"gloas indices of 13 bytes",
       [] {
         auto b = encoded<GIdx>([](auto& a) { a.attesting_indices.data = {7}; });
         b.insert(b.end(), 5, 0);
         return decodeError<GIdx>(b);
       },
       "SSZ size mismatch, element 8, actual 13, type AttestingIndices, file x"},
      {"gloas indexed attestation of 228 bytes and of 236",
       [] {
         auto b = encoded<GIdx>();
         auto one = encoded<GIdx>([](auto& a) { a.attesting_indices.data = {7}; });
         // Decoding the one-index form confirms that the 8 bytes beyond the fixed 228 are read as
         // one element, not merely accepted.
         const auto v = ssz::decode<GIdx>(one);
         return std::to_string(b.size()) + " " + decodeError<GIdx>(b) + " " + std::to_string(one.size()) + " " +
                std::to_string(v.attesting_indices.data.size());
       },
       "228 ok 236 1"},
  });
}

TEST(SszPayloadDecoding, EdgeTable) {
  using CP = bc::capella::ExecutionPayload;
  using DP = bc::deneb::ExecutionPayload;
  using ER = bc::electra::ExecutionRequests;
  using GR = bc::gloas::ExecutionRequests;
  // For the payloads, growField's field 0 is extra_data, 1 the transactions and 2 the withdrawals
  // of 44 bytes each. Fields with equal offsets are simply empty.
  runTable({
      {"capella extra_data offset 528",
       [] {
         auto b = encoded<CP>();
         // 528 is the fixed size of the deneb payload, whereas capella's is 512, so a payload laid
         // out for the later fork is refused at its first offset.
         putOffset(b, 436, 528);
         return decodeError<CP>(b);
       },
       "SSZ ExecutionPayload: object dynamic portion starts at invalid offset"},
      {"deneb payload of 527 bytes", [] { return decodeError<DP>(Bytes(527)); },
       "SSZ ExecutionPayload: input of insufficient size"},
      {"extra_data of 32 bytes", [] { return decodeError<CP>(growField<CP>(encoded<CP>(), 0, 32)); }, "ok"},
      {"extra_data of 33 bytes", [] { return decodeError<CP>(growField<CP>(encoded<CP>(), 0, 33)); },
       "SSZ ByteList[32]: length exceeds list limit"},
      {"equal transactions and withdrawals offsets", [] { return decodeError<CP>(encoded<CP>()); }, "ok"},
      {"transactions of 4 zero bytes", [] { return decodeError<CP>(growField<CP>(encoded<CP>(), 1, 4)); },
       "SSZ List[bellatrix.Transaction, 1048576]: incorrect encoding of zero length"},
      {"transactions first offset 6",
       [] {
         auto b = growField<CP>(encoded<CP>(), 1, 8);
         // Slot 504 holds the offset of the transactions, so this writes to the first element
         // offset inside that list. That offset also gives the element count, as offset / 4, so 6
         // cannot be valid.
         putOffset(b, offsetAt(b, 504), 6);
         return decodeError<CP>(b);
       },
       "SSZ List[bellatrix.Transaction, 1048576]: unaligned list element offset"},
      {"withdrawals of 45 bytes", [] { return decodeError<CP>(growField<CP>(encoded<CP>(), 2, 45)); },
       "SSZ size mismatch, element 44, actual 45, type List[capella.Withdrawal, 16], file x"},
      {"17 withdrawals", [] { return decodeError<CP>(growField<CP>(encoded<CP>(), 2, 17 * 44)); },
       "SSZ List[capella.Withdrawal, 16]: length exceeds list limit"},
      {"electra requests of 12 bytes",
       [] { return std::to_string(encoded<ER>().size()) + " " + decodeError<ER>(encoded<ER>()); }, "12 ok"},
      {"3 consolidation requests",
       [] { return decodeError<ER>(encoded<ER>([](auto& r) { r.consolidations.data.resize(3); })); },
       "SSZ List[electra.ConsolidationRequest, 2'i64]: length exceeds list limit"},
      {"8192 deposit requests",
       [] { return decodeError<ER>(encoded<ER>([](auto& r) { r.deposits.data.resize(8192); })); }, "ok"},
      {"8193 deposit requests",
       [] { return decodeError<ER>(encoded<ER>([](auto& r) { r.deposits.data.resize(8193); })); },
       "SSZ List[electra.DepositRequest, 8192'i64]: length exceeds list limit"},
      {"gloas 8193 deposit requests",
       [] { return decodeError<GR>(encoded<GR>([](auto& r) { r.deposits.data.resize(8193); })); }, "ok"},
      {"gloas builder exits of 69 bytes", [] { return decodeError<GR>(growField<GR>(encoded<GR>(), 4, 69)); },
       "SSZ size mismatch, element 68, actual 69, type BuilderExitRequests, file x"},
  });
}

// A decode that fails part way into a hashed state: the state's root is the
// root of what it then holds (computed afresh from its encoding).
template <class S>
void expectConsistentAfterFailure(const S& original, const Bytes& broken, const std::string& what) {
  // Works on a copy, since a caller may pass the same original again. Hashing it first fills the
  // caches; on a cold state a stale node could not show.
  auto warm = std::make_unique<S>(original);
  ssz::hashTreeRoot(*warm);
  EXPECT_THROW(ssz::readSszValue(broken, *warm), ssz::SszError) << what;
  // Whatever the failed decode left must still encode and decode: if held were malformed, the read
  // into fresh would throw. The content itself is not pinned, just that the cached root matches
  // it.
  const auto held = ssz::encode(*warm);
  auto fresh = std::make_unique<S>();
  ssz::readSszValue(held, *fresh);
  EXPECT_EQ(ssz::hashTreeRoot(*warm), ssz::hashTreeRoot(*fresh)) << what;
}

// Builds a state of n validators, each made by validator(i). Balances differ by index, so a cached
// node kept from another position or an older list would change the root.
template <class S, class V>
std::unique_ptr<S> stateWith(size_t n, V validator) {
  auto s = std::make_unique<S>();
  for (size_t i = 0; i < n; ++i) {
    auto v = validator(i);
    s->validators.add(v);
    s->balances.add(32000000000 + i);
  }
  s->slot = 77;
  return s;
}

TEST(SszStateDecoding, FailedDecodeLeavesNoStaleCache) {
  const auto electraValidator = [](size_t i) {
    bc::Validator v;
    ssz::ValidatorPubKey k;
    // Writes the index into the first 8 bytes of the key to give each validator its own; this
    // relies on a size_t of 8 bytes.
    std::memcpy(k.data.data(), &i, 8);
    v.pubkeyData = bc::HashedValidatorPubKey::init(k);
    v.effective_balance = i;
    return v;
  };
  const auto statusValidator = [](size_t i) {
    bc::gloas::ValidatorStatusCapella v;
    v.effective_balance = i;
    return v;
  };
  const auto e300 = stateWith<bc::electra::BeaconState>(300, electraValidator);
  const auto g300 = stateWith<bc::gloas::GloasBeaconStateNoImmutableValidators>(300, statusValidator);
  // Shorter registries whose validator 150 has a slashed byte of 2: the
  // lists are resized and half decoded when the error comes.
  auto e200 = ssz::encode(*stateWith<bc::electra::BeaconState>(200, electraValidator));
  e200[offsetAt(e200, 524552) + 150 * 121 + 88] = 2;
  auto g200 = ssz::encode(*stateWith<bc::gloas::GloasBeaconStateNoImmutableValidators>(200, statusValidator));
  // The database form leaves out the 48-byte public key, so an element is 121 - 48 = 73 bytes and
  // the slashed flag moves from 88 to 40.
  g200[offsetAt(g200, 524552) + 150 * 73 + 40] = 2;
  expectConsistentAfterFailure(*e300, e200, "electra, bad validator 150 of 200");
  expectConsistentAfterFailure(*g300, g200, "gloas database form, bad validator 150 of 200");
  // Cut short inside a later field: the lists before it are all decoded.
  auto cut = ssz::encode(*e300);
  cut.resize(cut.size() - 10);
  expectConsistentAfterFailure(*e300, cut, "electra, truncated");
}

// Lengths come from the input: a forged offset or element count fails
// before anything is allocated for it. Run in a child with an address-space
// limit that a 2^30-element list would exceed.
TEST(SszForgedLengths, FailWithinAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space beyond any limit set here";
#else
  // 512 MiB of address space. The lambda runs in the child, so its outcome travels back as the
  // returned count rather than through EXPECT macros.
  const int result = svptest::failuresUnderAddressSpaceLimit(512u << 20, [&] {
    int failures = 0;
    // 100 bytes whose first element offset claims 2^30 - 1 elements.
    Bytes forged(100, 0);
    // 0xfffffffc is divisible by 4, so it passes as an aligned offset and claims 0xfffffffc / 4 =
    // 1073741823 elements. It has to be refused by comparison with the 100 bytes present.
    putOffset(forged, 0, 0xfffffffc);
    // Any decoding error will do here, so the text is just compared with "ok". A failed allocation
    // is not turned into text by decodeError and so cannot pass for a rejection.
    failures += decodeError<bc::gloas::Attestations>(forged) == "ok";
    failures += decodeError<bc::gloas::AttesterSlashings>(forged) == "ok";
    // A body whose lists claim far more bytes than it has.
    auto body = encoded<bc::gloas::TrustedBeaconBlockBody>();
    body.resize(400);
    // Slot 200 is the body's first offset, as in the other forks that carry eth1 data; the value
    // lies almost 4 GiB beyond the 400 bytes kept.
    putOffset(body, 200, 0xfffffff0);
    failures += decodeError<bc::gloas::TrustedBeaconBlockBody>(body) == "ok";
    return failures;
  });
  ASSERT_NE(result, -1) << "the child died: an allocation beyond the limit?";
  EXPECT_EQ(result, 0);
#endif
}

}  // namespace
