// Header hash and optional tail, transaction, receipt, withdrawal and
// authorization encodings.
#include <gtest/gtest.h>

#include "eth/rlp/eth_rlp.hpp"
#include "support/support.hpp"

using namespace eth;
using svptest::fromHex;
using svptest::toHex;

namespace {
// Sets all eight optional fields. Several hold zero or an empty hash on purpose: a field that is
// present with a zero value still counts and is written, unlike an absent one.
Header allOptional() {
  Header h;
  h.number = 1;
  h.extraData = {1, 2, 3};
  h.baseFeePerGas = results::ok(UInt256(7));
  h.withdrawalsRoot = results::ok(Hash32{});
  h.blobGasUsed = results::ok(uint64_t{0});
  h.excessBlobGas = results::ok(uint64_t{0});
  h.parentBeaconBlockRoot = results::ok(Hash32{});
  h.requestsHash = results::ok(Hash32{});
  h.blockAccessListHash = results::ok(Hash32{});
  h.slotNumber = results::ok(uint64_t{9});
  return h;
}
std::string hex(const std::vector<uint8_t>& v) { return toHex(v); }
}  // namespace

TEST(HeaderHash, OptionalTailRule) {
  Header h;
  // 15 fields are always there and each optional one that is present adds one: 16 with the base
  // fee, 15 + 8 = 23 with them all.
  EXPECT_EQ(countFieldsRuntime(h), 15u);
  EXPECT_TRUE(validateOptionalFields(h).isOk());
  h.baseFeePerGas = results::ok(UInt256(1));
  EXPECT_EQ(countFieldsRuntime(h), 16u);
  EXPECT_EQ(countFieldsRuntime(allOptional()), 23u);

  struct Case {
    std::vector<int> present;  // indices of the optional fields present
    std::string err;
  };
  // Optional fields must be present without a gap from the first on. The error names the first one
  // missing before a later one that is present: with {0, 1, 3, 4}, index 2 is missing, so
  // blobGasUsed is named. An empty text means the header is valid.
  const std::vector<Case> cases = {
      {{0, 1}, ""},
      {{1}, "`missing == nil` baseFeePerGas expected"},
      {{0, 1, 3, 4}, "`missing == nil` blobGasUsed expected"},
      {{0, 1, 2, 3, 4, 5, 6}, ""},
      {{0, 1, 2, 3, 4, 5, 7}, "`missing == nil` blockAccessListHash expected"},
  };
  for (const Case& c : cases) {
    Header x;
    for (int i : c.present) {
      switch (i) {
        case 0: x.baseFeePerGas = results::ok(UInt256(1)); break;
        case 1: x.withdrawalsRoot = results::ok(Hash32{}); break;
        case 2: x.blobGasUsed = results::ok(uint64_t{1}); break;
        case 3: x.excessBlobGas = results::ok(uint64_t{1}); break;
        case 4: x.parentBeaconBlockRoot = results::ok(Hash32{}); break;
        case 5: x.requestsHash = results::ok(Hash32{}); break;
        case 6: x.blockAccessListHash = results::ok(Hash32{}); break;
        case 7: x.slotNumber = results::ok(uint64_t{1}); break;
      }
    }
    // The check, the hash and the encoding must agree, so each is compared with the same expected
    // text.
    auto v = validateOptionalFields(x);
    EXPECT_EQ(v.isOk() ? "" : results::textOf(v.error()), c.err);
    if (v.isErr()) {
      EXPECT_EQ(v.error().kind, RlpEncodeErrorKind::optionalFieldGap);
    }
    auto r = computeRlpHash(x);
    EXPECT_EQ(r.isOk() ? "" : results::textOf(r.error()), c.err);  // a broken header has no hash
    auto e = encode(x);
    EXPECT_EQ(e.isOk() ? "" : results::textOf(e.error()), c.err);
  }
}

TEST(HeaderHash, EqualsKeccakOfEncodingAndRoundTrips) {
  for (Header h : {Header{}, allOptional()}) {
    const std::vector<uint8_t> enc = encode(h).value();
    EXPECT_EQ(computeRlpHash(h).value(), keccak256Xkcp(enc));
    // nonce of eight zero bytes and difficulty 0
    EXPECT_NE(hex(enc).find("880000000000000000"), std::string::npos);
    auto back = decodeHeader(enc);
    ASSERT_TRUE(back.isOk()) << back.error();
    // Compares encodings rather than fields, so a present zero field that came back as absent
    // would show up as a shorter list.
    EXPECT_EQ(encode(back.value()).value(), enc);
    // The outer list header states the full length, so a shortened input must be refused wherever
    // it is cut. Steps of 7 sample the cuts, starting with empty input.
    for (size_t cut = 0; cut < enc.size(); cut += 7)
      EXPECT_TRUE(decodeHeader(std::span<const uint8_t>(enc.data(), cut)).isErr());
  }
  // A header list with an extra item after slotNumber is refused.
  RlpDefaultWriter w;
  // 24 is one more than the 23 fields of a header with all its optional ones.
  w.startList(24);
  for (int i = 0; i < 24; ++i) w.writeInt(0);
  EXPECT_TRUE(decodeHeader(w.finish()).isErr());
}

TEST(TxEncoding, EnvelopesAndLayouts) {
  Transaction legacy;
  legacy.V = 27;
  const auto lenc = encode(legacy).value();
  EXPECT_GE(lenc[0], 0xc0);
  // 0xc9 is a list of 9 bytes: six empty fields of one byte each, V = 27 as 0x1b, then R and S as
  // 0x80. A legacy transaction has no type byte in front.
  EXPECT_EQ(hex(lenc),
            "c9808080808080"
            "1b"
            "8080");  // to absent: 0x80

  Transaction t2;
  t2.txType = TxType::TxEip1559;
  t2.chainId = UInt256(1);
  t2.to = results::ok(Address{});
  const auto e2 = hex(encode(t2).value());
  EXPECT_EQ(e2.substr(0, 2), "02");
  // The type byte 02 stands outside the list. 0xe0 is 0xc0 + 32: five one-byte fields, 21 bytes
  // for the address with its 0x94 prefix, value and payload, the empty access list 0xc0, and three
  // signature fields, so 5 + 21 + 2 + 1 + 3 = 32.
  EXPECT_EQ(e2,
            "02"
            "e0"
            "01808080"
            "80"
            "94" +
                std::string(40, '0') +
                "8080"
                "c0"
                "808080");

  Transaction t4 = t2;
  t4.txType = TxType::TxEip7702;
  EXPECT_NE(hex(encode(t4).value()).find("c0c0808080"), std::string::npos);  // access + auth lists

  Transaction t3 = t2;
  t3.txType = TxType::TxEip4844;
  // The last five bytes are the blob fee (80), the empty list of versioned hashes (c0) and the
  // three zero signature fields.
  EXPECT_EQ(hex(encode(t3).value()).substr(hex(encode(t3).value()).size() - 10), "80c0808080");

  // Every type: the length pass agrees with the bytes, and decoding gives
  // the same bytes back.
  Transaction full = t2;
  // More than 55 bytes, so the payload needs the long string header, whose length is a field of
  // its own.
  full.payload = std::vector<uint8_t>(100, 0xee);
  full.accessList = {{Address{}, {Bytes32{}, Bytes32{}}}};
  full.versionedHashes = {Bytes32{}};
  Authorization au;
  au.chainId = UInt256(1);
  au.r = UInt256(5);
  full.authorizationList = {au};
  // Bit 200 makes this a 26-byte integer, written without leading zeros, so its length differs
  // from that of a full 32-byte word.
  full.R = UInt256(1) << 200;
  full.S = UInt256(3);
  full.V = 1;
  full.frames = {TransactionFrame{}};
  full.signatures = {FrameSignature{1, {1}, {}, {2, 3}}};
  full.nonceKeys = {UInt256(0), UInt256(1000)};
  // Type 5 is left out because it has no encoding; the next test expects it to be refused.
  for (int t : {0, 1, 2, 3, 4, 6}) {
    Transaction x = full;
    x.txType = static_cast<TxType>(t);
    // 37 = 35 + 2 * 1 + 0, the EIP-155 form for chain id 1, the chain id that `full` carries.
    if (t == 0) x.V = 37;
    const auto enc = encode(x).value();
    // The tracker goes through the same rlpAppend as a writer but adds up lengths. If the two
    // passes differed, list headers would state a wrong size.
    DynamicRlpLengthTracker tr;
    rlpAppend(tr, x);
    EXPECT_EQ(tr.totalLength, enc.size()) << t;
    EXPECT_EQ(computeRlpHash(x).value(), keccak256Xkcp(enc)) << t;
    auto back = decodeTransaction(enc);
    ASSERT_TRUE(back.isOk()) << t << " " << back.error();
    EXPECT_EQ(encode(back.value()).value(), enc) << t;
    for (size_t cut = 0; cut < enc.size(); ++cut)
      EXPECT_TRUE(decodeTransaction(std::span<const uint8_t>(enc.data(), cut)).isErr()) << t << " " << cut;
  }

  // A frame whose target is absent writes 0x80 third; an empty msg is 0x80.
  Transaction f;
  f.txType = TxType::TxEip8141;
  f.frames = {TransactionFrame{}};
  // Expected as c4 80 01 80 80: the zero is 0x80, the single byte 1 stands for itself without a
  // prefix, and the two empty strings are 0x80 each.
  f.signatures = {FrameSignature{0, {1}, {}, {}}};
  EXPECT_NE(hex(encode(f).value())
                .find("c8808080c2808080"
                      "80"),
            std::string::npos);
  EXPECT_NE(hex(encode(f).value()).find("c480018080"), std::string::npos);
}

TEST(TxEncoding, RefusedTypes) {
  // What has no encoding, hash or signing hash: the kind, the type byte, and
  // the text logs and JSON-RPC errors carry.
  using K = RlpEncodeErrorKind;
  auto tx = [](TxType type, uint64_t v = 0) {
    Transaction t;
    t.txType = type;
    t.V = v;
    return t;
  };
  // ASSERT_TRUE returns from this lambda only, so the test goes on with its next case while
  // r.error() is not read on a success.
  auto expect = [](const auto& r, K kind, uint8_t type, const std::string& text, const char* what) {
    ASSERT_TRUE(r.isErr()) << what;
    EXPECT_EQ(r.error().kind, kind) << what;
    EXPECT_EQ(r.error().type, type) << what;
    EXPECT_EQ(results::textOf(r.error()), text) << what;
  };
  for (uint8_t type : {uint8_t{5}, uint8_t{9}}) {
    const std::string text = "appendTxPayload: Unsupported tx type " + std::to_string(type);
    const Transaction t = tx(static_cast<TxType>(type));
    expect(encode(t), K::unsupportedTxType, type, text, "encode");
    expect(computeRlpHash(t), K::unsupportedTxType, type, text, "hash");
    expect(txSigningHash(t), K::unsupportedTxType, type, text, "signing hash");
    Receipt r;
    r.receiptType = static_cast<TxType>(type);
    const std::string rtext = "append: Unsupported receipt type " + std::to_string(type);
    expect(encode(r), K::unsupportedReceiptType, type, rtext, "receipt");
  }
  // A type-8141 transaction encodes but has no signing hash of this form.
  expect(txSigningHash(tx(TxType::TxEip8141)), K::unsupportedTxType, 0x06, "appendTxPayload: Unsupported tx type 6",
         "8141");
  // These values lie just outside the accepted ones, 27 and 28 and then 35 upwards. The error's
  // type field stays 0, as the transaction is legacy.
  for (uint64_t v : {uint64_t{0}, uint64_t{26}, uint64_t{29}, uint64_t{34}})
    expect(txSigningHash(tx(TxType::TxLegacy, v)), K::invalidLegacyV, 0, "invalid legacy signature V", "legacy V");
  // 35 and 36 are the EIP-155 values for chain id 0, with parity 0 and 1.
  for (uint64_t v : {uint64_t{27}, uint64_t{28}, uint64_t{35}, uint64_t{36}})
    EXPECT_TRUE(txSigningHash(tx(TxType::TxLegacy, v)).isOk()) << v;
  expect(txSigningHash(tx(TxType::TxDeposit)), K::unsignedDeposit, 0, "a deposit transaction carries no signature",
         "deposit");
  struct Bad {
    const char* hex;
    RlpDecodeErrorKind kind;
  };
  // The first byte decides. 0x00 is refused although legacy is type 0, because a legacy
  // transaction is a bare list starting at 0xc0 or above. "02" has a known type but no list after
  // it, "02c0" has a list with no items, and "01c101" has one item, too few.
  for (const Bad& bad :
       {Bad{"05c0", RlpDecodeErrorKind::unsupportedType}, Bad{"07c0", RlpDecodeErrorKind::unsupportedType},
        Bad{"7fc0", RlpDecodeErrorKind::unsupportedType}, Bad{"00c0", RlpDecodeErrorKind::unsupportedType},
        Bad{"80", RlpDecodeErrorKind::unsupportedType}, Bad{"", RlpDecodeErrorKind::emptyInput},
        Bad{"02", RlpDecodeErrorKind::typeMismatch}, Bad{"02c0", RlpDecodeErrorKind::itemCount},
        Bad{"c0", RlpDecodeErrorKind::itemCount}, Bad{"01c101", RlpDecodeErrorKind::itemCount}}) {
    const auto got = decodeTransaction(fromHex(bad.hex));
    ASSERT_TRUE(got.isErr()) << bad.hex;
    EXPECT_EQ(got.error().kind, bad.kind) << bad.hex << ": " << got.error();
  }
  const auto cutShort = decodeTransaction(fromHex(""));
  EXPECT_EQ(cutShort.error().message, "empty transaction");
  EXPECT_EQ(decodeTransaction(fromHex("05c0")).error().message, "Unsupported tx type 5");
  Transaction whole;
  whole.V = 27;
  auto trailing = encode(whole).value();
  // The item itself is complete and valid; the one byte after it is what makes the input fail.
  trailing.push_back(0x80);
  EXPECT_EQ(decodeTransaction(trailing).error(),
            (RlpDecodeError{RlpDecodeErrorKind::trailingBytes, "trailing bytes after the RLP item"}));
}

TEST(ReceiptAndWithdrawal, Encodings) {
  Receipt r;
  r.status = true;
  const std::string ok = hex(encode(r).value());
  // 0xf9 announces two length bytes, 0x0106 = 262: status 1, gas 1, the 256-byte bloom with its
  // 3-byte header, and 1 for the empty log list.
  EXPECT_EQ(ok.substr(0, 10),
            "f9010601"
            "80");  // list header, status 0x01, gas 0
  r.status = false;
  EXPECT_EQ(hex(encode(r).value()).substr(6, 2), "80");
  r.isHash = true;
  r.hash.data.fill(0x22);
  // A hash takes the place of the status: 0xa0 is 0x80 + 32. The list grows to 294 bytes, which
  // still needs two length bytes, so the field still starts at hex digit 6.
  EXPECT_EQ(hex(encode(r).value()).substr(6, 66), "a0" + std::string(64, '2'));
  r.receiptType = TxType::TxEip1559;
  EXPECT_EQ(hex(encode(r).value()).substr(0, 2), "02");
  Log lg;
  lg.topics = {Bytes32{}};
  lg.data = {1};
  r.logs = {lg};
  DynamicRlpLengthTracker tr;
  rlpAppend(tr, r);
  EXPECT_EQ(tr.totalLength, encode(r).value().size());

  // 0xd8 is 0xc0 + 24: two zero indices, 21 bytes for the address and one for the amount. With the
  // header byte that makes 25.
  EXPECT_EQ(hex(encode(Withdrawal{})), "d8808094" + std::string(40, '0') + "80");
  EXPECT_EQ(encode(Withdrawal{}).size(), 25u);
}

TEST(Authorization, SigningHashCoversChainAddressNonce) {
  Authorization a;
  a.yParity = 1;
  a.r = UInt256(99);
  // 05 is the prefix byte put before the list, and 0xd7 is 0xc0 + 23: chain id 1, address 21,
  // nonce 1. The yParity and r set above must leave the hash unchanged, since a signature cannot
  // cover itself.
  const std::vector<uint8_t> signedBytes = fromHex("05d78094" + std::string(40, '0') + "80");
  EXPECT_EQ(rlpHashForSigning(a), keccak256Xkcp(signedBytes));
}
