// Agreement with independent implementations driven through Node.js:
// @noble/hashes (Keccak-256), @ethereumjs/trie (ordered roots and proofs),
// ethers (transactions of types 0 to 4) and @noble/curves (secp256k1).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "eth/rlp/eth_rlp.hpp"
#include "eth/trie/mpt_proof.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "secp256k1/secp256k1.hpp"
#include "support/support.hpp"

using namespace eth;
using json = nlohmann::json;
using svptest::fromHex;
using svptest::toHex;

namespace {
// A failed run only records a test failure, because gtest's ASSERT macros cannot be used in a
// function that returns a value. The output is returned regardless, so callers check its size or
// parse it before relying on it.
std::string oracle(const std::string& mode, const std::string& input) {
  const auto r = svptest::runNode("eth_oracle.mjs", {mode}, input, 240);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}
// Accepts hex with or without the prefix. Calling rfind with position 0 tests only the start of
// the string.
std::vector<uint8_t> unhex(std::string s) {
  if (s.rfind("0x", 0) == 0) s = s.substr(2);
  return fromHex(s);
}
// Empty lines are dropped, so a trailing newline adds no entry and callers can compare the count
// with the number of requests.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}
}  // namespace

// Lengths 0 to 300 pass the 136-byte Keccak-256 block twice, at 136 and 272, so padding is tried
// at every offset within a block. All inputs go to the oracle in one run.
TEST(EthInterop, Keccak256AgreesWithNoble) {
  std::vector<std::vector<uint8_t>> inputs;
  std::string req;
  for (size_t n = 0; n <= 300; ++n) {
    std::vector<uint8_t> v(n);
    // The term in n gives neighbouring lengths different contents, so one is not merely a prefix
    // of the next. The cast wraps at 256: n = 20, i = 3 gives 260 + 21 = 281, stored as 25.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(n * 13 + i * 7);
    // The empty input has no hex digits, so "-" stands for it and its line in the request is not
    // blank.
    req += n == 0 ? "-" : toHex(v);
    req += "\n";
    inputs.push_back(std::move(v));
  }
  const auto got = lines(oracle("keccak", req));
  // This has to stop the test, since the loop below indexes got by input number.
  ASSERT_EQ(got.size(), inputs.size());
  for (size_t n = 0; n < inputs.size(); ++n) {
    EXPECT_EQ(toHex(keccak256(inputs[n]).span()), got[n]) << n;
    // Short inputs are kept in a result cache, so the repeated call also checks the answer read
    // back from it.
    EXPECT_EQ(toHex(keccak256(inputs[n]).span()), got[n]) << n << " (second lookup)";
  }
}

namespace {
// Roots of every requested prefix of `encoded`, from the oracle.
std::map<size_t, std::string> oracleRoots(const std::vector<std::vector<uint8_t>>& encoded,
                                          const std::vector<size_t>& prefixes) {
  // Each answer is a pair of prefix length and root. Keying the map by length makes the order of
  // the answers irrelevant, and a length requested twice would fill one entry.
  json req;
  req["values"] = json::array();
  for (const auto& e : encoded) req["values"].push_back(toHex(e));
  req["prefixes"] = prefixes;
  std::map<size_t, std::string> out;
  // The parsed reply is bound directly to the range, which keeps it alive for the whole loop.
  // Iterating over something reached through that temporary would not be guaranteed to do so
  // before C++23.
  for (const auto& p : json::parse(oracle("trie", req.dump()))) out[p[0].get<size_t>()] = p[1].get<std::string>();
  return out;
}
}  // namespace

TEST(EthInterop, OrderedTrieRootsAgreeWithEthereumjs) {
  // Withdrawals: every list length from 0 to 1000.
  std::vector<Withdrawal> ws(1000);
  std::vector<std::vector<uint8_t>> wenc;
  for (size_t i = 0; i < ws.size(); ++i) {
    // Every fifth entry has zero in its last field, which RLP writes as an empty string. Index 6
    // gives 186, 6 and 6000000042.
    ws[i] = {i * 31, i % 7, {}, (i % 5) ? i * 1000000007ULL : 0};
    ws[i].address.data.fill(static_cast<uint8_t>(i * 3));
    wenc.push_back(encode(ws[i]));
  }
  // There are 1001 prefixes because both the empty list and the full list of 1000 count.
  std::vector<size_t> all(1001);
  for (size_t i = 0; i <= 1000; ++i) all[i] = i;
  const auto wroots = oracleRoots(wenc, all);
  ASSERT_EQ(wroots.size(), 1001u);
  for (size_t n = 0; n <= 1000; ++n)
    EXPECT_EQ(toHex(orderedTrieRoot(std::span<const Withdrawal>(ws.data(), n)).span()), wroots.at(n)) << n;

  // Receipts and transactions of every encodable type, at lengths around the
  // key-order boundaries.
  std::vector<Receipt> rs(1000);
  std::vector<Transaction> txs(1000);
  std::vector<std::vector<uint8_t>> renc, tenc;
  for (size_t i = 0; i < rs.size(); ++i) {
    // The cycle has six entries and skips 5: index 5 gets type 6 and index 6 starts again at type
    // 0. The other fields vary with periods such as 3, 4 and 11, so they meet the types in
    // changing combinations.
    const uint8_t types[] = {0, 1, 2, 3, 4, 6};
    rs[i].receiptType = static_cast<TxType>(types[i % 6]);
    rs[i].status = i % 3 != 0;
    rs[i].isHash = i % 11 == 0;
    rs[i].cumulativeGasUsed = 21000 * (i + 1);
    rs[i].logsBloom.data[i % 256] = 0xff;
    // Log data runs past 55 bytes, where RLP changes from a one-byte string header to one with a
    // separate length: i = 52 gives 52 bytes, i = 56 gives 56.
    if (i % 4 == 0) rs[i].logs = {Log{{}, {Bytes32{}}, std::vector<uint8_t>(i % 70, 9)}};
    rs[i].frameReceipts = {FrameReceipt{1, 5, 6, {}}};
    renc.push_back(encode(rs[i]).value());
    txs[i].txType = static_cast<TxType>(types[i % 6]);
    txs[i].nonce = i;
    txs[i].V = i % 2;
    // The shift makes R wider than 64 bits: i = 1 gives 2^100, which takes 13 bytes, while i = 0
    // gives zero.
    txs[i].R = UInt256(i) << 100;
    txs[i].payload.assign(i % 90, 0x42);
    // The type cycle has even length, so parity is tied to the type: types 1, 3 and 6 always get a
    // recipient here, and types 0, 2 and 4 never do. Changing the length of the types table
    // changes this pairing.
    if (i % 2) txs[i].to = results::ok(Address{});
    tenc.push_back(encode(txs[i]).value());
  }
  // Trie keys are the RLP of the index, whose byte order is not numeric order. Index 0 becomes
  // 0x80 and sorts after 1 to 127, which are single bytes; 128 becomes 0x8180 and 256 becomes
  // 0x820100. Size 17 adds key 0x10, the first of the small keys with a new leading nibble.
  const std::vector<size_t> sizes = {0, 1, 2, 3, 16, 17, 127, 128, 129, 130, 255, 256, 257, 1000};
  const auto rroots = oracleRoots(renc, sizes);
  const auto troots = oracleRoots(tenc, sizes);
  for (size_t n : sizes) {
    EXPECT_EQ(toHex(orderedTrieRoot(std::span<const Receipt>(rs.data(), n)).value().span()), rroots.at(n)) << n;
    EXPECT_EQ(toHex(orderedTrieRoot(std::span<const Transaction>(txs.data(), n)).value().span()), troots.at(n)) << n;
  }
}

namespace {
// Folds the kind and the error message into one text, so a single comparison checks both and a
// failure prints the reason.
std::string outcome(const MptProofVerificationResult& r) {
  switch (r.kind) {
    case MptProofVerificationKind::ValidProof: return "valid";
    case MptProofVerificationKind::MissingKey: return "missing";
    default: return "invalid:" + r.errorMsg;
  }
}
}  // namespace

TEST(EthInterop, ProofsFromEthereumjsVerifyAndTamperedOnesFail) {
  json req;
  req["count"] = 3000;
  req["present"] = {0, 1, 17, 999, 2999};
  req["absent"] = {std::string(64, 'a'), toHex(keccak256("nothing here").span()), std::string(64, '0')};
  const json res = json::parse(oracle("proofs", req.dump()));
  const Hash32 root = *fixedFromBytes<32>(unhex(res["root"].get<std::string>()));
  size_t present = 0, absent = 0;
  for (const json& p : res["proofs"]) {
    std::vector<std::vector<uint8_t>> proof;
    for (const json& n : p["proof"]) proof.push_back(unhex(n.get<std::string>()));
    const auto key = unhex(p["key"].get<std::string>());
    const auto value = unhex(p["value"].get<std::string>());
    // The oracle marks an absent key by an empty value. The same empty value is passed to the
    // verifier, which must then report a missing key and not an invalid proof.
    const bool isPresent = !value.empty();
    EXPECT_EQ(outcome(verifyMptProof(proof, root, key, value)), isPresent ? "valid" : "missing");
    (isPresent ? present : absent)++;
    // Order does not matter; an extra unrelated node is ignored.
    auto reversed = proof;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(outcome(verifyMptProof(reversed, root, key, value)), isPresent ? "valid" : "missing");
    auto extra = proof;
    extra.push_back(fromHex("c58320646f67"));
    EXPECT_EQ(outcome(verifyMptProof(extra, root, key, value)), isPresent ? "valid" : "missing");
    // The cases below change or drop the last byte of the value, so they need a value that is not
    // empty.
    if (!isPresent) continue;
    // With a single node, the root and the leaf would be the same, and removing it would leave the
    // empty proof, which has a different error.
    ASSERT_GE(proof.size(), 2u);

    // The tampered table.
    struct Case {
      std::string what;
      std::vector<std::vector<uint8_t>> nodes;
      std::vector<uint8_t> key, value;
      std::string want;
    };
    auto flipped = proof;
    // Nodes are found by their hash, so a changed byte makes the node unfindable. That is why the
    // expected error is a missing node and not a decoding failure.
    flipped.back()[flipped.back().size() / 2] ^= 0x01;
    auto flippedRoot = proof;
    flippedRoot.front()[5] ^= 0x80;
    auto missingLast = proof;
    missingLast.pop_back();
    // Relies on the oracle listing the root first and the leaf last, as do the flipped and
    // shortened proofs above.
    auto missingRoot = std::vector<std::vector<uint8_t>>(proof.begin() + 1, proof.end());
    auto otherValue = value;
    otherValue.back() ^= 1;
    auto otherKey = key;
    otherKey[0] ^= 0x10;  // first nibble differs: another branch
    auto emptyNode = proof;
    // The rest of this proof is intact, yet it must be rejected: an unrelated node is ignored, but
    // an empty one is an error.
    emptyNode.push_back({});
    const std::vector<Case> cases = {
        {"flipped byte in the leaf", flipped, key, value, "invalid:missing expected node"},
        {"flipped byte in the root", flippedRoot, key, value, "invalid:missing expected node"},
        {"missing leaf", missingLast, key, value, "invalid:missing expected node"},
        {"missing root", missingRoot, key, value, "invalid:missing expected node"},
        {"other value", proof, key, otherValue, "invalid:proof does not contain expected value"},
        {"shorter value", proof, key, std::vector<uint8_t>(value.begin(), value.end() - 1),
         "invalid:proof does not contain expected value"},
        {"empty node", emptyNode, key, value, "invalid:empty mpt node in proof"},
        {"no nodes", {}, key, value, "invalid:empty branch"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(verifyMptProof(c.nodes, root, c.key, c.value)), c.want) << c.what;
    // A wrong key walks into a part of the trie the proof does not hold (or
    // ends on a diverging path): never a valid proof.
    EXPECT_NE(outcome(verifyMptProof(proof, root, otherKey, value)), "valid");
  }
  // These totals follow the lists in the request and must change with them. They also catch an
  // empty reply, for which the loop would check nothing.
  EXPECT_EQ(present, 5u);
  EXPECT_EQ(absent, 3u);
}

namespace {
// Rebuilds the sender from the signature alone: the signing hash and the 65 bytes of R, S and
// recovery id give the public key, and the hash of its raw form gives the address. Errors of each
// step are turned into text so that one result type serves them all.
results::Result<Address, std::string> senderOf(const Transaction& tx) {
  auto h = txSigningHash(tx);
  if (h.isErr()) return results::err(results::textOf(h.error()));
  std::array<uint8_t, 65> sig{};
  const auto r = uint256::toBytesBE(tx.R), s = uint256::toBytesBE(tx.S);
  std::copy(r.begin(), r.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  // Typed transactions store the recovery id itself. Legacy ones store 27 or 28, or 35 plus twice
  // the chain id plus the recovery id: V = 28 gives 1, and V = 37 on chain 1 gives 2 % 2 = 0.
  sig[64] = static_cast<uint8_t>(tx.txType == TxType::TxLegacy ? (tx.V >= 35 ? (tx.V - 35) % 2 : tx.V - 27) : tx.V);
  auto rs = secp256k1::SkRecoverableSignature::fromRaw(sig);
  if (rs.isErr()) return results::err(rs.error().message);
  auto pk = secp256k1::recover(rs.value(), h.value().data);
  if (pk.isErr()) return results::err(pk.error().message);
  return results::ok(toAddress(keccak256(secp256k1::keys::PublicKey{pk.value()}.toRaw())));
}
}  // namespace

TEST(EthInterop, TransactionsFromEthersAgree) {
  const json txs = json::parse(oracle("txs", ""));
  std::set<int> types;
  for (const json& t : txs) {
    const auto raw = unhex(t["raw"].get<std::string>());
    auto tx = decodeTransaction(raw);
    ASSERT_TRUE(tx.isOk()) << t["type"] << ": " << tx.error();
    EXPECT_EQ(static_cast<int>(tx.value().txType), t["type"].get<int>());
    // Encoding the decoded transaction must give back the exact bytes, so a field lost or
    // normalised in decoding shows up here.
    EXPECT_EQ(encode(tx.value()).value(), raw) << t["type"];
    // Compared as text, so the oracle's string must have the 0x prefix and the letter case that
    // toString writes.
    EXPECT_EQ(toString(computeRlpHash(tx.value()).value()), t["hash"].get<std::string>()) << t["type"];
    auto from = senderOf(tx.value());
    ASSERT_TRUE(from.isOk()) << from.error();
    EXPECT_EQ(toString(from.value()), t["from"].get<std::string>()) << t["type"];
    types.insert(t["type"].get<int>());
  }
  // Without this check, a reply lacking one of the types, or an empty one, would pass.
  EXPECT_EQ(types, (std::set<int>{0, 1, 2, 3, 4}));
}

TEST(EthInterop, Secp256k1AgreesWithNoble) {
  // The fixed seed gives the same inputs in each run. Keys and messages draw from one generator,
  // so an added or reordered draw changes all later inputs.
  std::mt19937_64 rng(20261217);
  std::vector<secp256k1::SkSecretKey> keys;
  std::vector<secp256k1::SkMessage> msgs;
  std::string req;
  for (int i = 0; i < 40; ++i) {
    keys.push_back(secp256k1::random([&](std::span<uint8_t> b) {
      for (auto& x : b) x = static_cast<uint8_t>(rng());
    }));
    secp256k1::SkMessage m;
    for (auto& x : m) x = static_cast<uint8_t>(rng());
    msgs.push_back(m);
    req += toHex(std::vector<uint8_t>(keys.back().data.begin(), keys.back().data.end())) + " " +
           toHex(std::vector<uint8_t>(m.begin(), m.end())) + "\n";
  }
  const auto out = lines(oracle("secp", req));
  ASSERT_EQ(out.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const json j = json::parse(out[i]);
    const auto pub = secp256k1::toPublicKey(keys[i]);
    const auto pubRaw = pub.toRawCompressed();
    EXPECT_EQ(toHex(std::vector<uint8_t>(pubRaw.begin(), pubRaw.end())), j["pub"].get<std::string>());
    const auto nobleSig = unhex(j["sig"].get<std::string>());  // recovery byte, R, S
    // The oracle puts the recovery byte first, while fromRaw and toRaw here have it last. Bytes 1
    // to 64 move to 0 to 63, and byte 0 becomes byte 64.
    std::vector<uint8_t> rsv(nobleSig.begin() + 1, nobleSig.end());
    rsv.push_back(nobleSig[0]);
    // Deterministic signing: the same signature as the oracle's.
    const auto ours = secp256k1::signRecoverable(keys[i], msgs[i]).toRaw();
    EXPECT_EQ(toHex(std::vector<uint8_t>(ours.begin(), ours.end())), toHex(rsv)) << i;
    // The plain signature must equal R and S of the recoverable one, without the recovery byte.
    const auto sig = secp256k1::sign(keys[i], msgs[i]).toRaw();
    EXPECT_EQ(toHex(std::vector<uint8_t>(sig.begin(), sig.end())),
              toHex(std::vector<uint8_t>(rsv.begin(), rsv.begin() + 64)));
    // The plain parser is given all 65 bytes and must accept them despite the extra recovery byte.
    auto parsed = secp256k1::SkSignature::fromRaw(rsv);
    ASSERT_TRUE(parsed.isOk());
    EXPECT_TRUE(secp256k1::verify(parsed.value(), msgs[i], pub));
    // The neighbour's key must not verify the signature. The index wraps, so the last key, 39, is
    // paired with key 0.
    EXPECT_FALSE(secp256k1::verify(parsed.value(), msgs[i], secp256k1::toPublicKey(keys[(i + 1) % keys.size()])));
    auto rec = secp256k1::SkRecoverableSignature::fromRaw(rsv);
    ASSERT_TRUE(rec.isOk());
    auto back = secp256k1::recover(rec.value(), msgs[i]);
    ASSERT_TRUE(back.isOk());
    EXPECT_TRUE(back.value() == pub);
  }
}
