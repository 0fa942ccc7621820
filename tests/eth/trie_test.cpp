// Key paths, ordered trie roots and proof verification.
#include <gtest/gtest.h>

#include "eth/rlp/record_codec.hpp"
#include "eth/rlp/writer.hpp"
#include "eth/trie/mpt_proof.hpp"
#include "eth/trie/nibbles.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "support/support.hpp"
#include "trie_ref.hpp"

using namespace eth;
using svptest::fromHex;
using svptest::toHex;

namespace {
// Joins single nibbles from the left, so a path can have an odd length, which fromBytes can't
// produce.
NibblesBuf path(std::initializer_list<uint8_t> ns) {
  NibblesBuf p;
  for (uint8_t n : ns) p = p & NibblesBuf::nibble(n);
  return p;
}
std::string hp(const NibblesBuf& p, bool leaf) {
  const auto b = p.toHexPrefix(leaf);
  return toHex(std::vector<uint8_t>(b.data().begin(), b.data().end()));
}
// Nibble i is (start + 5i) mod 16, so neighbours differ and a shift by one is noticed: seq(4) is
// 0, 5, a, f. A slice that begins at nibble k of seq(n) equals a sequence started at 5k, which the
// slice test relies on.
NibblesBuf seq(size_t n, size_t start = 0) {
  NibblesBuf p;
  for (size_t i = 0; i < n; ++i) p = p & NibblesBuf::nibble(static_cast<uint8_t>((start + i * 5) & 15));
  return p;
}
}  // namespace

TEST(Nibbles, BytesHexPrefixAndText) {
  // Forty bytes would be 80 nibbles, but a path holds at most 64 and the surplus is cut off
  // without an error.
  EXPECT_EQ(NibblesBuf::fromBytes(std::vector<uint8_t>(40, 0xab)).len(), 64u);
  EXPECT_EQ(NibblesBuf::fromBytes({}).len(), 0u);
  EXPECT_EQ(NibblesBuf::fromBytes(fromHex("ab0c")).toString(), "ab0c");
  std::string q;
  addQuoted(q, path({1, 0xa, 3}));
  EXPECT_EQ(q, "1a3");

  struct Case {
    std::string in;
    bool leaf;
    std::string text;
  };
  // The high nibble of the first byte carries the flags: 2 marks a leaf and 1 an odd length, in
  // which case the low nibble is the first of the path. So 3abc is a leaf with path abc. An even
  // path ignores the low nibble (0f12 gives 12), and the two top bits are ignored too (c112 reads
  // like 0112 with an even flag, giving 12). Empty input decodes to an empty non-leaf path.
  for (const Case& c : std::vector<Case>{{"", false, ""},
                                         {"20", true, ""},
                                         {"00", false, ""},
                                         {"3abc", true, "abc"},
                                         {"1123", false, "123"},
                                         {"0f12", false, "12"},
                                         {"c112", false, "12"},
                                         {"d123", false, "123"}}) {
    const auto [leaf, p] = NibblesBuf::fromHexPrefix(fromHex(c.in));
    EXPECT_EQ(leaf, c.leaf) << c.in;
    EXPECT_EQ(p.toString(), c.text) << c.in;
  }
  EXPECT_EQ(hp(NibblesBuf{}, false), "00");
  EXPECT_EQ(hp(NibblesBuf{}, true), "20");
  EXPECT_EQ(hp(path({1, 2, 3}), true), "3123");
  EXPECT_EQ(hp(path({1, 2}), false), "0012");
  // Sixty-four nibbles pack into 32 bytes, and the flag byte makes 33, the largest encoding.
  EXPECT_EQ(NibblesBuf::fromBytes(std::vector<uint8_t>(32, 1)).toHexPrefix(false).n, 33);
  // Every length from 0 to 64 goes there and back, for both flags, so odd and even packing are
  // covered at each limb edge.
  for (size_t n = 0; n <= 64; ++n) {
    for (bool leaf : {false, true}) {
      const NibblesBuf p = seq(n, 3);
      const auto enc = p.toHexPrefix(leaf);
      const auto [l2, p2] = NibblesBuf::fromHexPrefix(enc.data());
      EXPECT_EQ(l2, leaf);
      EXPECT_TRUE(p2 == p) << n;
      // Bytes beyond n stay zero up to the 33rd, so stale content in the unused part of the buffer
      // fails here.
      for (size_t i = enc.n; i < 33; ++i) EXPECT_EQ(enc.buf[i], 0);
    }
  }
}

TEST(Nibbles, SliceJoinCompare) {
  const NibblesBuf p = seq(64);
  EXPECT_TRUE(p.slice(0) == p);
  EXPECT_EQ(p.slice(3, 3).len(), 0u);
  // Starting at an odd nibble makes the slice shift its content across limb edges instead of
  // copying whole limbs.
  const NibblesBuf s = p.slice(15, 40);
  EXPECT_EQ(s.len(), 25u);
  EXPECT_TRUE(s == seq(25, 15 * 5));
  // A limb holds 16 nibbles, so 25 nibbles fill limb 0 and nine nibbles, or 36 bits, of limb 1.
  // Limbs 2 and 3 and the low 28 bits of limb 1 must be zero; the mask on the next line selects
  // those 28 bits.
  EXPECT_EQ(s.limbs[2] | s.limbs[3], 0u);
  EXPECT_EQ(s.limbs[1] & (~uint64_t{0} >> 36), 0u);  // zero tail
  // A negative end counts back from the end, with -2 dropping just the last nibble.
  EXPECT_EQ(p.slice(0, -2).len(), 63u);
  const NibblesBuf a = seq(40, 1), b = seq(40, 2);
  // Joining 40 and 40 nibbles is cut at 64, so the first 24 nibbles of b survive.
  const NibblesBuf j = a & b;
  EXPECT_EQ(j.len(), 64u);
  EXPECT_TRUE(j.slice(40) == b.slice(0, 24));
  EXPECT_TRUE((a & NibblesBuf{}) == a);
  EXPECT_TRUE((NibblesBuf{} & a) == a);
  EXPECT_EQ(p.sharedPrefixLen(p), 64u);
  // Rebuilds p with nibble 16 changed, the first one of the second limb, so the shared prefix must
  // stop exactly at the limb edge.
  NibblesBuf d = p.slice(0, 16) & NibblesBuf::nibble(static_cast<uint8_t>(p[16] ^ 1)) & p.slice(17);
  EXPECT_EQ(p.sharedPrefixLen(d), 16u);
  // When one path is a prefix of the other, the shorter length bounds the answer, even though the
  // limbs beyond it may differ.
  EXPECT_EQ(seq(5).sharedPrefixLen(seq(9)), 5u);
  // With zero tails these two paths have the same limb content, so equality has to compare the
  // length as well.
  EXPECT_FALSE(path({1, 0}) == path({1}));
  EXPECT_EQ(p.getBytes()[0], static_cast<uint8_t>(p[0] << 4 | p[1]));
}

namespace {
std::vector<Withdrawal> withdrawals(size_t n) {
  std::vector<Withdrawal> v(n);
  // The values vary in encoded width, and every third amount is zero, so leaves of different sizes
  // occur. The remainder by 60 keeps the shift below the width of 64 bits.
  for (size_t i = 0; i < n; ++i) {
    v[i].index = i * 977;
    v[i].validatorIndex = i % 13;
    v[i].address.data.fill(static_cast<uint8_t>(i));
    v[i].amount = (i % 3 == 0) ? 0 : (uint64_t{1} << (i % 60));
  }
  return v;
}
Hash32 refRoot(const std::vector<Withdrawal>& ws) {
  trieref::Trie t;
  for (size_t i = 0; i < ws.size(); ++i) {
    // The trie key is the RLP of the index, so the map orders entries by encoded bytes, not by
    // number: index 0 is 80 and sorts after indexes 1 to 127.
    const auto k = encodeInt(i);
    t.items[trieref::Bytes(k.data().begin(), k.data().end())] = encode(ws[i]);
  }
  return t.root();
}
}  // namespace

TEST(OrderedTrie, SmallListsAndKeyOrder) {
  EXPECT_EQ(orderedTrieRoot(std::span<const Withdrawal>()), emptyRoot);
  // Ties the constant to its meaning, the hash of the single byte 80, which is also what the
  // reference trie returns for an empty map.
  EXPECT_EQ(keccak256Xkcp(std::vector<uint8_t>{0x80}), emptyRoot);
  // One zero withdrawal: a 30-byte leaf, hashed for the root.
  const std::vector<uint8_t> leaf = fromHex(
      "dd822080"
      "99"
      "d8808094" +
      std::string(40, '0') + "80");
  // The key 80 with an even leaf prefix gives 82 20 80. The value is a 25-byte blob, 99, around a
  // list of 24 payload bytes, d8: two zero integers, the 21-byte address and a zero amount. That
  // makes 29 payload bytes and the header dd.
  EXPECT_EQ(leaf.size(), 30u);
  std::vector<Withdrawal> one(1);
  EXPECT_EQ(orderedTrieRoot(one), keccak256Xkcp(leaf));

  OrderedTrieRootBuilder b128(128), b129(129);
  // keyToIndex gives the place of an item's key in sorted order. Items 1 to 127 have keys 01 to 7f
  // and take places 0 to 126, then item 0 with key 80 takes place 127. Item 128 has key 8180 and
  // follows at place 128, which keyAtIndex confirms.
  EXPECT_EQ(b128.keyToIndex(0), 127u);
  EXPECT_EQ(b128.keyToIndex(1), 0u);
  EXPECT_EQ(b129.keyToIndex(0), 127u);
  EXPECT_EQ(b129.keyToIndex(128), 128u);
  const TrieKey k128 = b129.keyAtIndex(128);
  EXPECT_EQ(toHex(std::vector<uint8_t>(k128.data().begin(), k128.data().end())), "8180");
  // The sizes sit around the changes in key form: index 128 is the first with a two-byte key, and
  // index 256, present from 257 items on, the first with a three-byte key, 820100.
  for (size_t n : {2u, 3u, 127u, 128u, 129u, 130u, 131u, 256u, 257u, 300u}) {
    const auto ws = withdrawals(n);
    EXPECT_EQ(orderedTrieRoot(ws), refRoot(ws)) << n;
  }
  // Two zero withdrawals: leaves of 28 bytes embedded in the root branch.
  std::vector<Withdrawal> two(2);
  // The keys 80 and 01 part at their first nibble, leaving one nibble for each leaf. It shares a
  // byte with the odd flag, so the path is one byte instead of three and the leaf shrinks from 30
  // to 28 bytes, below the 32 at which the reference builder hashes a child.
  EXPECT_EQ(orderedTrieRoot(two), refRoot(two));
}

TEST(OrderedTrie, TransactionsAndReceiptsAndRefusals) {
  std::vector<Transaction> txs(40);
  std::vector<Receipt> rs(40);
  trieref::Trie tt, rt;
  // The types cycle through 0 to 4, and the payloads grow from 0 to 117 bytes, so they pass the
  // 55-byte limit of the short blob header.
  for (size_t i = 0; i < txs.size(); ++i) {
    txs[i].txType = static_cast<TxType>(i % 5);
    txs[i].nonce = i;
    txs[i].payload.assign(i * 3, 0x5a);
    rs[i].receiptType = static_cast<TxType>(i % 5);
    rs[i].cumulativeGasUsed = i * 21000;
    rs[i].status = i % 2;
    const auto k = encodeInt(i);
    const trieref::Bytes key(k.data().begin(), k.data().end());
    // The entry is the value's own encoding, unwrapped with value() because encoding a transaction
    // or receipt can fail.
    tt.items[key] = encode(txs[i]).value();
    rt.items[key] = encode(rs[i]).value();
  }
  EXPECT_EQ(orderedTrieRoot(txs).value(), tt.root());
  EXPECT_EQ(orderedTrieRoot(rs).value(), rt.root());
  // These changes come after the roots were compared, and a single bad element in the middle of 40
  // must turn the whole root into an error value.
  txs[7].txType = TxType::TxType5;
  rs[3].receiptType = TxType::TxType5;
  EXPECT_EQ(orderedTrieRoot(txs).error(), (RlpEncodeError{RlpEncodeErrorKind::unsupportedTxType, {}, 5}));
  // The two message texts differ, so a failure tells whether the transaction or the receipt path
  // refused the type.
  EXPECT_EQ(results::textOf(orderedTrieRoot(txs).error()), "appendTxPayload: Unsupported tx type 5");
  EXPECT_EQ(results::textOf(orderedTrieRoot(rs).error()), "append: Unsupported receipt type 5");
}

namespace {
using Bytes = std::vector<uint8_t>;
Bytes enc(auto f) {
  RlpDefaultWriter w;
  f(w);
  return w.finish();
}
// Folds the verdict, the proven value or the error text into one string, so a single comparison
// checks them together. Kinds other than valid and missing end up as invalid.
std::string outcome(const MptProofVerificationResult& r) {
  switch (r.kind) {
    case MptProofVerificationKind::ValidProof: return "valid:" + toHex(r.value);
    case MptProofVerificationKind::MissingKey: return "missing";
    default: return "invalid:" + r.errorMsg;
  }
}
Bytes hpBytes(const NibblesBuf& p, bool leaf) {
  // The encoded path is held in a local while its bytes are copied, so the result doesn't point
  // into a temporary.
  const auto b = p.toHexPrefix(leaf);
  return Bytes(b.data().begin(), b.data().end());
}
}  // namespace

TEST(MptProof, HandMadeNodes) {
  const Bytes key(32, 0x12);
  const NibblesBuf kp = NibblesBuf::fromBytes(key);
  const Bytes value = {0xca, 0xfe};
  auto check = [&](const std::vector<Bytes>& proof, const Hash32& root, const Bytes& k, const Bytes& v) {
    return outcome(verifyMptProof(proof, root, k, v));
  };
  // A single leaf holding the whole key.
  const Bytes leaf = enc([&](auto& w) {
    w.startList(2);
    w.writeBlob(hpBytes(kp, true));
    w.writeBlob(value);
  });
  const Hash32 lr = keccak256(leaf);
  EXPECT_EQ(check({leaf}, lr, key, value), "valid:cafe");
  // Once the leaf has answered, further nodes, even a repeated one, don't change the verdict.
  EXPECT_EQ(check({leaf, leaf, fromHex("c0")}, lr, key, value), "valid:cafe");
  EXPECT_EQ(check({leaf}, lr, key, {0xca, 0xff}), "invalid:proof does not contain expected value");
  // A proven value that merely begins with the expected bytes is refused, so the lengths count
  // too.
  EXPECT_EQ(check({leaf}, lr, key, {0xca}), "invalid:proof does not contain expected value");
  Bytes k2 = key;
  // Changing the last nibble makes the leaf's path disagree with the key. The proof then shows
  // that the key is absent, which is a different verdict from an invalid proof.
  k2[31] ^= 1;
  EXPECT_EQ(check({leaf}, lr, k2, value), "missing");
  EXPECT_EQ(check({}, lr, key, value), "invalid:empty branch");
  // An empty node is refused even though the good leaf follows it.
  EXPECT_EQ(check({Bytes{}, leaf}, lr, key, value), "invalid:empty mpt node in proof");
  EXPECT_EQ(check({leaf}, emptyRoot, key, value), "invalid:Invalid list node ");
  EXPECT_EQ(check({leaf}, keccak256(value), key, value), "invalid:missing expected node");

  // A branch at the root whose slot for nibble 1 varies.
  auto branch = [&](const std::function<void(RlpDefaultWriter&)>& slot1, const Bytes& valueSlot = {}) {
    return enc([&](auto& w) {
      w.startList(17);
      for (int i = 0; i < 16; ++i) {
        if (i == 1) slot1(w);
        else w.writeBlob({});
      }
      w.writeBlob(valueSlot);
    });
  };
  // The branch consumes the first nibble of the key, so the leaf below it holds the remaining 63.
  const Bytes rest = enc([&](auto& w) {
    w.startList(2);
    w.writeBlob(hpBytes(kp.slice(1), true));
    w.writeBlob(value);
  });
  const Bytes b1 = branch([&](auto& w) { w.writeBlob(keccak256(rest).span()); });
  // The nodes are given leaf first and the proof still holds, so nodes are found by their hash and
  // not by their position.
  EXPECT_EQ(check({rest, b1}, keccak256(b1), key, value), "valid:cafe");
  EXPECT_EQ(check({b1}, keccak256(b1), key, value), "invalid:missing expected node");
  // An empty slot on the key's way proves absence, whereas the two branches after it hold
  // something that can't be a child reference and make the proof invalid.
  const Bytes bEmpty = branch([](auto& w) { w.writeBlob({}); });
  EXPECT_EQ(check({bEmpty}, keccak256(bEmpty), key, value), "missing");
  const Bytes bList = branch([](auto& w) { w.startList(0); });
  EXPECT_EQ(check({bList}, keccak256(bList), key, value), "invalid:Invalid list node ");
  const Bytes b31 = branch([](auto& w) { w.writeBlob(Bytes(31, 1)); });
  EXPECT_EQ(check({b31}, keccak256(b31), key, value), "invalid:reference rlp blob should have 0 or 32 bytes");

  // Embedded children: a short key so that the leaf fits in 32 bytes.
  const Bytes shortKey = {0x1a, 0xbc};
  const NibblesBuf sp = NibblesBuf::fromBytes(shortKey);
  auto embeddedLeaf = [&](size_t valueLen) {
    return enc([&](auto& w) {
      w.startList(2);
      w.writeBlob(hpBytes(sp.slice(1), true));
      w.writeBlob(Bytes(valueLen, 0x33));
    });
  };
  // Three path nibbles encode in 3 bytes and a 27-byte value in 28, which with the list header
  // makes 32. One more value byte makes 33, so the pair pins the limit: 32 is still accepted
  // inline.
  const Bytes e32 = embeddedLeaf(27), e33 = embeddedLeaf(28);
  ASSERT_EQ(e32.size(), 32u);
  ASSERT_EQ(e33.size(), 33u);
  // appendRawBytes places the child as a nested list. writeBlob would wrap it in a blob header and
  // turn it into a malformed reference.
  const Bytes be32 = branch([&](auto& w) { w.appendRawBytes(e32); });
  const Bytes be33 = branch([&](auto& w) { w.appendRawBytes(e33); });
  EXPECT_EQ(check({be32}, keccak256(be32), shortKey, Bytes(27, 0x33)), "valid:" + toHex(Bytes(27, 0x33)));
  EXPECT_EQ(check({be33}, keccak256(be33), shortKey, Bytes(28, 0x33)), "invalid:Embedded node longer than 32 bytes");

  // An extension longer than the rest of the key; a branch reached with the
  // whole key consumed answers from its value slot.
  const Bytes ext = enc([&](auto& w) {
    w.startList(2);
    // The path is the key's four nibbles plus one more, so it can't match. The verdict is
    // "missing" and not "missing expected node", which shows that the child isn't looked up.
    w.writeBlob(hpBytes(sp & NibblesBuf::nibble(5), false));
    w.writeBlob(Hash32{}.span());
  });
  EXPECT_EQ(check({ext}, keccak256(ext), shortKey, value), "missing");
  // The same expected value, 0707, is passed in both rows; with an empty slot the verdict is
  // absence rather than a value mismatch.
  for (const auto& [valueSlot, want] :
       std::vector<std::pair<Bytes, std::string>>{{{}, "missing"}, {{7, 7}, "valid:0707"}}) {
    const Bytes tail = enc([&](auto& w) {
      w.startList(17);
      for (int i = 0; i < 16; ++i) w.writeBlob({});
      w.writeBlob(valueSlot);
    });
    // A non-leaf path over all four nibbles brings the walk to the branch with nothing left of the
    // key.
    const Bytes head = enc([&](auto& w) {
      w.startList(2);
      w.writeBlob(hpBytes(sp, false));
      w.writeBlob(keccak256(tail).span());
    });
    EXPECT_EQ(check({head, tail}, keccak256(head), shortKey, {7, 7}), want);
  }
  const Bytes listValue = enc([&](auto& w) {
    w.startList(17);
    for (int i = 0; i < 16; ++i) w.writeBlob({});
    // The seventeenth item is a list here instead of a blob. The hashes all match, so the refusal
    // comes from the shape of the value slot.
    w.startList(1);
    w.writeInt(1);
  });
  const Bytes head = enc([&](auto& w) {
    w.startList(2);
    w.writeBlob(hpBytes(sp, false));
    w.writeBlob(keccak256(listValue).span());
  });
  EXPECT_EQ(check({head, listValue}, keccak256(head), shortKey, value), "invalid:branch value cannot be list");
  // Flag bits 0x40 and 0x80 and an even path's low nibble are ignored.
  Bytes odd = hpBytes(kp, true);
  // The path has 64 nibbles, so the first byte is 20 and becomes e0; the leaf bit is still set and
  // the parity bit still clear.
  odd[0] |= 0xc0;
  const Bytes flagged = enc([&](auto& w) {
    w.startList(2);
    w.writeBlob(odd);
    w.writeBlob(value);
  });
  EXPECT_EQ(check({flagged}, keccak256(flagged), key, value), "valid:cafe");
  // Malformed RLP gives the reader's message.
  const Bytes bad = fromHex("f90000");
  // The root is computed from the bad node itself, so the hash check passes and the failure comes
  // from decoding.
  EXPECT_EQ(check({bad}, keccak256(bad), key, value), "invalid:non-canonical encoding");
  const Bytes blobNode = fromHex("820102");
  EXPECT_EQ(check({blobNode}, keccak256(blobNode), key, value), "invalid:Invalid list node ");
}

// The proofs of one answer share a hash memo: a node the first proof
// brought is hashed once, and a later proof whose copy of it, or of its
// own leaf, differs in a byte (same length) is refused all the same.
TEST(MptProof, ProofsSharingAHashMemoAreEachChecked) {
  // The first nibble is left out of the leaf because the root branch consumes it: 1 for k1 and 2
  // for k2.
  auto leafFor = [](const Bytes& key, const Bytes& value) {
    return enc([&](auto& w) {
      w.startList(2);
      w.writeBlob(hpBytes(NibblesBuf::fromBytes(key).slice(1), true));
      w.writeBlob(value);
    });
  };
  const Bytes k1(32, 0x12), k2(32, 0x22), v1 = {0xca, 0xfe}, v2 = {0xbe, 0xef};
  const Bytes leaf1 = leafFor(k1, v1), leaf2 = leafFor(k2, v2);
  const Bytes root = enc([&](auto& w) {
    w.startList(17);
    for (int i = 0; i < 16; ++i) {
      if (i == 1) w.writeBlob(keccak256(leaf1).span());
      else if (i == 2) w.writeBlob(keccak256(leaf2).span());
      else w.writeBlob({});
    }
    w.writeBlob({});
  });
  const Hash32 rootHash = keccak256(root);
  Bytes rootTampered = root;
  // The root is a two-byte header, the empty slot 0, then a0 and the hash of leaf1 from offset 4,
  // so byte 5 lies in that hash. The path of k2 goes through slot 2 and doesn't read it, yet the
  // root's own hash no longer matches.
  rootTampered[5] ^= 1;  // inside the hash of leaf1's slot
  Bytes leaf2Tampered = leaf2;
  leaf2Tampered.back() ^= 1;
  struct Case {
    std::vector<Bytes> proof;
    Bytes key, value;
    std::string outcome;
  };
  // The order of the rows matters. The first one brings the true root into the memo, and the
  // second offers an altered root of equal length at the same position, which a memo going by
  // position or length would accept. The last row shows that the refusals before it leave a good
  // proof valid.
  const Case cases[] = {
      {{root, leaf1}, k1, v1, "valid:cafe"},
      {{rootTampered, leaf2}, k2, v2, "invalid:missing expected node"},
      {{root, leaf2Tampered}, k2, v2, "invalid:missing expected node"},
      {{root, leaf2}, k2, {0xbe, 0xee}, "invalid:proof does not contain expected value"},
      {{root, leaf2}, k2, v2, "valid:beef"},
  };
  // Declared outside the loop so that what one proof leaves in it is there for the next.
  NodeHashMemo hashes;
  for (const auto& c : cases)
    EXPECT_EQ(outcome(verifyMptProof(c.proof, rootHash, c.key, c.value, &hashes)), c.outcome) << &c - cases;
}

// A proof passed on to a client must be the walked path and nothing else:
// the flag says whether the nodes are exactly those the walk read, in order.
TEST(MptProof, ExactPathIsTheWalkedNodesInOrder) {
  const Bytes key(32, 0x12);
  const NibblesBuf kp = NibblesBuf::fromBytes(key);
  const Bytes value = {0xca, 0xfe};
  const Bytes rest = enc([&](auto& w) {
    w.startList(2);
    w.writeBlob(hpBytes(kp.slice(1), true));
    w.writeBlob(value);
  });
  auto branch = [&](const Bytes& slot1) {
    return enc([&](auto& w) {
      w.startList(17);
      for (int i = 0; i < 16; ++i) w.writeBlob(i == 1 ? slot1 : Bytes{});
      w.writeBlob({});
    });
  };
  const Hash32 restHash = keccak256(rest);
  const Bytes b1 = branch(Bytes(restHash.data.begin(), restHash.data.end()));
  // With an empty slot 1 the walk ends at the branch, so the exact path is that one node.
  const Bytes bEmpty = branch({});
  // A well-formed leaf that no node refers to; it serves as an extra node that differs from those
  // on the path.
  const Bytes other = enc([&](auto& w) {
    w.startList(2);
    w.writeBlob(hpBytes(kp.slice(2), true));
    w.writeBlob(value);
  });
  struct Case {
    std::vector<Bytes> proof;
    Hash32 root;
    std::string outcome;
    bool exact;
  };
  // The verdict and the flag are independent. Reversed, repeated or surplus nodes leave a proof
  // valid but not exact, and a proof of absence can be exact. In the last row the leaf itself is
  // the root: its 63 nibbles can't match the 64 of the key, so the key is missing, yet the one
  // node given was the one read.
  const Case cases[] = {
      {{b1, rest}, keccak256(b1), "valid:cafe", true},         {{rest, b1}, keccak256(b1), "valid:cafe", false},
      {{b1, rest, rest}, keccak256(b1), "valid:cafe", false},  {{b1, b1, rest}, keccak256(b1), "valid:cafe", false},
      {{b1, rest, other}, keccak256(b1), "valid:cafe", false}, {{bEmpty}, keccak256(bEmpty), "missing", true},
      {{bEmpty, rest}, keccak256(bEmpty), "missing", false},   {{rest}, restHash, "missing", true},
  };
  for (const auto& c : cases) {
    const auto r = verifyMptProof(c.proof, c.root, key, value);
    // The pointer difference prints the row's index in the table when a check fails.
    EXPECT_EQ(outcome(r), c.outcome) << &c - cases;
    EXPECT_EQ(r.exactPath, c.exact) << &c - cases;
  }
}
