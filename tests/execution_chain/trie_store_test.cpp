// The trie store: blob format, backends, frames, walks and reads.
#include <gtest/gtest.h>

#include <random>

#include "execution_chain/db/zivovi/zivovi_blobify.hpp"
#include "execution_chain/db/zivovi/zivovi_fetch.hpp"
#include "execution_chain/db/zivovi/zivovi_init/memory_db.hpp"
#include "execution_chain/db/zivovi/zivovi_layers.hpp"
#include "support/support.hpp"

namespace ec = execution_chain;
using ec::ZivoviError;
using svptest::fromHex;
using svptest::toHex;

namespace {

// Builds a path one nibble at a time, so odd lengths work. Digits must be lower case: 'b' gives
// 'b' - 'a' + 10 = 11.
eth::NibblesBuf nib(std::string_view hexNibbles) {
  eth::NibblesBuf n;
  for (char c : hexNibbles) {
    const uint8_t v = static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    n = n & eth::NibblesBuf::nibble(v);
  }
  return n;
}

// Bit n of used marks child n as present, and that child has the ID start + n. With start 2 and
// used 1 << 3 the one child is vertex 5.
ec::BranchRef branch(ec::VertexID start, uint16_t used) {
  auto b = std::make_shared<ec::BranchVertex>();
  b->startVid = start;
  b->used = used;
  return b;
}

ec::VertexRef stoLeaf(uint64_t value, eth::NibblesBuf pfx) {
  auto l = std::make_shared<ec::StoLeafVertex>();
  l->stoData = value;
  l->pfx = pfx;
  return l;
}

// Leaves storage ID, hint and code hash at their defaults; tests that need them set them on the
// result.
ec::AccLeafRef accLeaf(uint64_t nonce, uint64_t balance, eth::NibblesBuf pfx) {
  auto l = std::make_shared<ec::AccLeafVertex>();
  l->account.nonce = nonce;
  l->account.balance = balance;
  l->pfx = pfx;
  return l;
}

std::string blobHex(const ec::VertexRef& v, const ec::HashKey& key = {}) { return toHex(ec::blobify(*v, key)); }

// If the blob decodes after all, the failure is recorded and NothingSerious is returned, so
// error() is not called on a good result and the caller's comparison fails as well.
ZivoviError decodeError(std::string_view hex) {
  auto rc = ec::deblobify(fromHex(hex));
  EXPECT_TRUE(rc.isErr()) << hex;
  return rc.isErr() ? rc.error() : ZivoviError::NothingSerious;
}

}  // namespace

TEST(VertexBlob, EncodesTheDocumentedLayouts) {
  // Read from the end: 41 is the leaf bit 0x40 plus a path segment of 1 byte, 20 is the hex-prefix
  // form of an empty leaf path, the next 20 is the mask bit for a storage value, and 01 is the
  // value.
  EXPECT_EQ(blobHex(stoLeaf(1, {})), "01202041");
  EXPECT_EQ(blobHex(branch(0x1234, 0x8001)), "1234800100");
  auto ext = std::make_shared<ec::ExtBranchVertex>();
  ext->startVid = 0x1234;
  ext->used = 0x8001;
  // An odd path puts its first nibble into the prefix byte, so "5" becomes the single byte 15 and
  // the final byte gives segment length 1.
  ext->pfx = nib("5");
  EXPECT_EQ(blobHex(ext),
            "1234800115"
            "01");
  // The zero balance is left out: mask 01 announces a nonce alone. The path ab has even length and
  // takes two bytes, 20 ab, hence the final 42.
  EXPECT_EQ(blobHex(accLeaf(1, 0, nib("ab"))),
            "01000001"
            "20ab"
            "42");
  // Every account field: nonce 0x0102 (2 bytes), balance 0x030405 (3 bytes),
  // storage ID 0x07 (1 byte), hint 3, a code hash; lens = 1 + 2*8 + 0*256.
  auto full = accLeaf(0x0102, 0x030405, nib("1"));
  // The lens field holds byte counts less one: nonce from bit 0, balance from bit 3, storage ID
  // from bit 8. All five account mask bits are set, which gives 1f.
  full->stoID = {true, 7};
  full->stoHint = 3;
  full->account.codeHash.data.fill(0xcc);
  EXPECT_EQ(blobHex(full),
            "0102"
            "030405"
            "07"
            "03" +
                std::string(64, 'c') +
                "0011"
                "1f"
                "31"
                "41");
  // A 32-byte key goes in front of a branch; a shorter one is not stored.
  ec::HashKey key;
  key.buf.fill(0xee);
  key.len = 32;
  // The stored key shows up in the final byte as bit 0x80, which tells the decoder to skip 32
  // bytes before the start ID.
  EXPECT_EQ(blobHex(branch(1, 1), key), std::string(64, 'e') +
                                            "010001"
                                            "80");
  key.len = 5;
  EXPECT_EQ(blobHex(branch(1, 1), key),
            "010001"
            "00");
}

TEST(VertexBlob, DecodesGarbledBlobsToTheirErrors) {
  struct Case {
    // Best read from the end: final byte, path segment, mask, lens. In 0300 04 2041 the mask 04
    // asks for a storage ID and lens 0x0300 >> 8 = 3 makes it 4 bytes long, but just 3 bytes
    // precede the path.
    const char* hex;
    ZivoviError want;
  } cases[] = {
      {"0141", ZivoviError::DeblobVtxTooShort},         // two bytes
      {"00003f", ZivoviError::DeblobBranchTooShort},    // segment longer than the blob
      {"00000080", ZivoviError::DeblobBranchTooShort},  // key bit without 32 key bytes
      {"000101", ZivoviError::Deblob64LenUnsupported},  // branch body of one byte
      {"010203040506070809"
       "8001"
       "00",
       ZivoviError::Deblob64LenUnsupported},   // 9-byte startVid
      {"004040", ZivoviError::DeblobUnknown},  // leaf, mask 0x40
      {"00c0"
       "2041",
       ZivoviError::DeblobUnknown},  // leaf, mask 0xc0
      {"0a"
       "0000"
       "10"
       "2041",
       ZivoviError::DeblobStoHintUnsupported},  // hint 10
      {"0002"
       "11"
       "2041",
       ZivoviError::DeblobVtxTooShort},  // a 3-byte nonce leaves no hint byte
      {"20"
       "2041",
       ZivoviError::Deblob256LenUnsupported},  // storage value of no bytes
      {"aa"
       "0000"
       "08"
       "2041",
       ZivoviError::DeblobCodeLenUnsupported},
      {"0007"
       "01"
       "2041",
       ZivoviError::Deblob256LenUnsupported},  // 8-byte nonce runs past
      {"00f8"
       "02"
       "2041",
       ZivoviError::Deblob256LenUnsupported},  // 32-byte balance runs past
      {"0300"
       "04"
       "2041",
       ZivoviError::Deblob256LenUnsupported},  // 4-byte storage ID runs past
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.hex), c.want) << c.hex;
  // A storage value has no length field; it takes the bytes in front of the mask. Here that is 66
  // bytes, more than the 32 a 256-bit number can fill.
  EXPECT_EQ(decodeError(std::string(66 * 2, '0') + "20"
                                                   "2041"),
            ZivoviError::Deblob256LenUnsupported);
}

TEST(VertexBlob, RoundTripsRandomVertices) {
  // A fixed seed gives the same vertices on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  auto randomPath = [&](size_t maxLen) {
    eth::NibblesBuf n;
    const size_t len = rng() % (maxLen + 1);
    for (size_t i = 0; i < len; ++i) n = n & eth::NibblesBuf::nibble(static_cast<uint8_t>(rng() & 15));
    return n;
  };
  // The random shift spreads the numbers over all widths from 1 to 8 bytes. Unshifted draws would
  // nearly always need 8 and leave the short encodings untested.
  auto randomBytesNumber = [&]() { return rng() >> (rng() % 64); };
  for (int i = 0; i < 4000; ++i) {
    ec::VertexRef v;
    switch (i % 4) {
      case 0: {
        auto a = accLeaf(randomBytesNumber(), 0, randomPath(64));
        // 64 bits shifted by at most 191 stay within 256, so no bits are lost.
        a->account.balance = uint256::UInt256(randomBytesNumber()) << (rng() % 192);
        if (rng() & 1) a->stoID = {true, randomBytesNumber()};
        // Stays within 0 to 9, because the decoder refuses a hint of 10.
        a->stoHint = static_cast<uint8_t>(rng() % 10);
        if (rng() & 1) a->account.codeHash.data.fill(static_cast<uint8_t>(rng()));
        v = a;
        break;
      }
      case 1: {
        // stoLeaf returns the general vertex type; the cast back is valid because it has just
        // created a StoLeafVertex.
        auto s = std::static_pointer_cast<ec::StoLeafVertex>(stoLeaf(0, randomPath(64)));
        // The largest shift is 192, which places a 64-bit number at the very top of the 256 bits
        // and so reaches the full 32-byte value.
        s->stoData = uint256::UInt256(randomBytesNumber()) << (rng() % 193);
        v = s;
        break;
      }
      case 2: v = branch(randomBytesNumber(), static_cast<uint16_t>(rng())); break;
      default: {
        auto e = std::make_shared<ec::ExtBranchVertex>();
        e->startVid = randomBytesNumber();
        e->used = static_cast<uint16_t>(rng());
        e->pfx = randomPath(63);
        // The draw can have length 0. An extension branch needs at least one nibble to differ from
        // the plain branch of case 2.
        if (e->pfx.len() == 0) e->pfx = nib("3");
        v = e;
      }
    }
    const auto blob = ec::blobify(*v, {});
    ASSERT_LE(blob.size(), ec::maxBlobLen);
    auto back = ec::deblobify(blob);
    ASSERT_TRUE(back.isOk()) << toHex(blob);
    EXPECT_TRUE(ec::sameVertex(v, back.value())) << toHex(blob);
    // Encoding the decoded vertex again must give the same bytes, which also catches a difference
    // that sameVertex might not compare.
    EXPECT_EQ(ec::blobify(*back.value(), {}), blob);
    // Every truncation of the blob decodes to an error or to some vertex,
    // never reads outside it (ASan watches the copies).
    for (size_t n = 0; n < blob.size(); ++n) {
      // The prefix is copied into a vector of its own. In a view of the full blob, a read past n
      // would still hit valid memory and go unnoticed.
      std::vector<uint8_t> cut(blob.begin(), blob.begin() + static_cast<ptrdiff_t>(n));
      (void)ec::deblobify(cut);
    }
  }
}

TEST(VertexBlob, BoundaryNodeIsNeverStored) {
  ec::BoundaryNodeVertex b;
  // EXPECT_DEATH runs the call in a child process and matches its error output, so the test itself
  // carries on.
  EXPECT_DEATH((void)ec::blobify(b, {}), "BoundaryNode is stateless-only and must never be persisted");
}

TEST(VertexBlob, Load64AndSignificantBytes) {
  const std::vector<uint8_t> d = {0, 1, 2};
  size_t pos = 1;
  // Big-endian: bytes 1 and 2 are 01 02, giving 0x0102, and the position moves on by the two bytes
  // read.
  EXPECT_EQ(ec::load64(d, pos, 2).value(), 0x0102u);
  EXPECT_EQ(pos, 3u);
  pos = 1;
  // Three bytes from position 1 would end at 4, but the data has 3. The next two calls fail on the
  // length itself, which must be 1 to 8.
  EXPECT_EQ(ec::load64(d, pos, 3).error(), ZivoviError::Deblob256LenUnsupported);
  EXPECT_EQ(ec::load64(d, pos, 0).error(), ZivoviError::Deblob64LenUnsupported);
  EXPECT_EQ(ec::load64(d, pos, 9).error(), ZivoviError::Deblob64LenUnsupported);
  // None of the three failed loads moved the position.
  EXPECT_EQ(pos, 1u);
  // Zero still counts as one byte, so an encoded number is never empty. In the next case just the
  // leading zero is dropped: 5, 0 remain.
  EXPECT_EQ(ec::significantBytesBE(std::vector<uint8_t>{0, 0, 0}), 1);
  EXPECT_EQ(ec::significantBytesBE(std::vector<uint8_t>{0, 5, 0}), 2);
}

namespace {

// A trie store over a memory backend, with a base frame ending in an
// (empty) snapshot as the state database builds it.
struct Store {
  // Kept as a member so that tests can look into the backend's table directly.
  ec::MemBackendRef be = ec::memoryBackend();
  ec::ZivoviDbRef db = std::make_shared<ec::ZivoviDbObj>();
  ec::ZivoviTxRef base = std::make_shared<ec::ZivoviTxObj>();
  explicit Store(bool snapshotBase = true) {
    ec::installMemoryBackend(*db, be);
    // Capacity 0 for both leaf caches: repeated reads have to walk the trie again, so the tests
    // see the walk and not a cached answer.
    db->accLeaves.init(0, true, 2, 0);
    db->stoLeaves.init(0, true, 2, 0);
    db->stoStatic = true;
    // A plain pointer, here and in child(), so frames must not be used after their Store is gone.
    base->db = db.get();
    if (snapshotBase) base->snapshot.level = results::ok(int64_t{0});
    db->txRef = base;
  }
  // Stacks a frame one level above its parent. The database's txRef stays on the base frame.
  ec::ZivoviTxRef child(const ec::ZivoviTxRef& parent) {
    auto c = std::make_shared<ec::ZivoviTxObj>();
    c->db = db.get();
    c->parent = parent;
    c->level = parent->level + 1;
    return c;
  }
  // Writes one batch straight to the backend, below the frames and without keys. Frames that hold
  // their own entry for an ID still hide what is stored here.
  void put(std::initializer_list<std::pair<ec::RootedVertexID, ec::VertexRef>> vs) {
    auto hdl = db->putBegFn().value();
    for (const auto& [rvid, v] : vs) db->putVtxFn(hdl, rvid, v, {});
    ASSERT_TRUE(db->putEndFn(hdl).isOk());
  }
};

// Expects 64 hex digits, which fill the 32 bytes of the hash exactly.
eth::Hash32 pathOf(std::string_view hex64) {
  eth::Hash32 h;
  const auto b = fromHex(hex64);
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

}  // namespace

TEST(TrieMemoryBackend, ReadsWritesAndBatches) {
  Store s;
  // The two readers report absence with different errors, while a missing saved state below is a
  // default value and no error.
  EXPECT_EQ(s.db->getVtxFn({1, 1}, 0).error(), ZivoviError::GetVtxNotFound);
  EXPECT_EQ(s.db->getKeyFn({1, 1}, 0).error(), ZivoviError::GetKeyNotFound);
  EXPECT_EQ(s.db->getLstFn().value(), ec::SavedState{});

  // Batch numbers start at 1; a vertex and then a nil for the same ID deletes.
  s.put({{{1, 2}, stoLeaf(9, nib("1"))}});
  // The put above used batch 1, so this one is number 2.
  auto hdl = s.db->putBegFn().value();
  EXPECT_EQ(std::static_pointer_cast<ec::TypedPutHdl>(hdl)->txId, 2u);
  s.db->putVtxFn(hdl, {1, 3}, stoLeaf(1, {}), {});
  s.db->putVtxFn(hdl, {1, 3}, nullptr, {});
  s.db->putVtxFn(hdl, {1, 2}, nullptr, {});
  s.db->putLstFn(hdl, ec::SavedState{5, 6});
  EXPECT_EQ(s.db->getVtxFn({1, 2}, 0).isOk(), true);  // staged, not applied
  ASSERT_TRUE(s.db->putEndFn(hdl).isOk());
  // Nothing is left: ID 3 was staged and then dropped within the batch, and ID 2 from the first
  // batch was deleted.
  EXPECT_TRUE(s.be->sTab.empty());
  EXPECT_EQ(s.db->getLstFn().value(), (ec::SavedState{5, 6}));
  // The closed batch cannot stage more.
  EXPECT_DEATH(s.db->putVtxFn(hdl, {1, 4}, nullptr, {}), "db.txId == hdl.txId");
  // One batch may be open at a time. The second begin dies in the child process, so this handle is
  // still good and can be closed afterwards.
  auto open = s.db->putBegFn().value();
  EXPECT_DEATH((void)s.db->putBegFn(), "db.txId == 0");
  (void)s.db->putEndFn(open);

  // Key reads: a keyed branch gives its key without decoding; a leaf gives
  // the void key and the leaf.
  ec::HashKey key;
  key.buf.fill(0xab);
  key.len = 32;
  hdl = s.db->putBegFn().value();
  s.db->putVtxFn(hdl, {1, 1}, branch(2, 3), key);
  s.db->putVtxFn(hdl, {1, 2}, stoLeaf(4, nib("12")), {});
  // Stores raw bytes that do not decode (a leaf with mask 0x40), which putVtxFn could not produce
  // from a vertex.
  s.db->putVtxBlobFn(hdl, {1, 3}, fromHex("004040"));
  ASSERT_TRUE(s.db->putEndFn(hdl).isOk());
  auto k1 = s.db->getKeyFn({1, 1}, 0).value();
  EXPECT_EQ(k1.first, key);
  EXPECT_EQ(k1.second, nullptr);
  auto k2 = s.db->getKeyFn({1, 2}, 0).value();
  EXPECT_FALSE(k2.first.isValid());
  EXPECT_TRUE(ec::sameVertex(k2.second, stoLeaf(4, nib("12"))));
  // For the undecodable blob the key reader says "not found", while the vertex reader passes on
  // the decoder's own error.
  EXPECT_EQ(s.db->getKeyFn({1, 3}, 0).error(), ZivoviError::GetKeyNotFound);
  EXPECT_EQ(s.db->getVtxFn({1, 3}, 0).error(), ZivoviError::DeblobUnknown);
}

TEST(TrieFrames, LayeredLookupsAndWrites) {
  Store s(false);
  s.put({{{1, 5}, branch(6, 1)}});
  auto c1 = s.child(s.base);
  auto c2 = s.child(c1);
  // A nil vertex in a frame hides the backend's vertex.
  ec::layersPutVtx(c1, {1, 5}, nullptr);
  EXPECT_EQ(ec::getVtxRc(c2, {1, 5}).error(), ZivoviError::GetVtxNotFound);
  // Level -1 means the backend supplied the vertex. The base frame lies below c1, so the nil
  // placed there does not affect it.
  EXPECT_EQ(ec::getVtxRc(s.base, {1, 5}).value().second, -1);

  // A key known below is void once this frame rewrites the vertex.
  ec::HashKey key;
  key.buf.fill(1);
  key.len = 32;
  // The key is entered without a vertex, so c2 can inherit it until c2 writes that vertex itself.
  c1->kMap[{1, 7}] = key;
  EXPECT_EQ(ec::layersGetKeyOrVoid(c2, {1, 7}), key);
  ec::layersPutVtx(c2, {1, 7}, branch(1, 1));
  EXPECT_FALSE(ec::layersGetKeyOrVoid(c2, {1, 7}).isValid());
  // The second value is the level of the frame that answered: c2 is two above the base.
  EXPECT_EQ(ec::getVtxRc(c2, {1, 7}).value().second, 2);

  // Copy-on-write: a vertex from a lower frame is copied, one already here is not.
  auto low = branch(10, 1);
  ec::layersPutVtx(c1, {1, 8}, low);
  auto up = ec::layersUpdate(c2, {1, 8}, low);
  EXPECT_NE(up.get(), low.get());
  up->used = 0xffff;
  // The write through the copy must not reach c1, which still shares the old vertex.
  EXPECT_EQ(low->used, 1);
  EXPECT_EQ(ec::layersUpdate(c2, {1, 8}, up).get(), up.get());

  // Reading through a disposed frame is a defect.
  c1->level = ec::disposedLevel;
  // ID 99 is absent from c2, so the lookup has to go down into c1, whose level now marks it as
  // disposed.
  EXPECT_DEATH((void)ec::getVtxRc(c2, {1, 99}), "read through a disposed frame");
}

TEST(TrieFrames, StepAndStaticIds) {
  Store s;
  EXPECT_EQ(ec::getVtxRc(s.base, {1, 1}).error(), ZivoviError::GetVtxNotFound);
  // A missing root means there is no trie to walk; a missing vertex with any other ID means that a
  // parent points at nothing. The two get different errors.
  EXPECT_EQ(ec::step(nib("12"), {1, 1}, s.base).error(), ZivoviError::HikeNoLegs);
  EXPECT_EQ(ec::step(nib("12"), {1, 2}, s.base).error(), ZivoviError::HikeDanglingEdge);

  auto ext = std::make_shared<ec::ExtBranchVertex>();
  ext->startVid = 20;
  // The child for nibble 4 is 20 + 4 = 24, the leaf stored below. In the same way, nibble 3 of the
  // root branch leads to 2 + 3 = 5.
  ext->used = 1 << 4;
  ext->pfx = nib("ab");
  s.put({{{1, 1}, branch(2, 1 << 3)}, {{1, 5}, ext}, {{1, 24}, stoLeaf(1, nib("99"))}});
  auto st = ec::step(nib("3ab4"), {1, 1}, s.base).value();
  EXPECT_EQ(st.consumed, 1u);
  EXPECT_EQ(st.next, 5u);
  EXPECT_EQ(ec::step(nib("4"), {1, 1}, s.base).error(), ZivoviError::HikeBranchMissingEdge);
  EXPECT_EQ(ec::step(nib(""), {1, 1}, s.base).error(), ZivoviError::HikeBranchTailEmpty);
  // Three nibbles are used up: the two of the extension path ab, and the 4 that picks the child.
  st = ec::step(nib("ab4"), {1, 5}, s.base).value();
  EXPECT_EQ(st.consumed, 3u);
  EXPECT_EQ(st.next, 24u);
  // The path ab matches but no nibble is left to pick a child. In the next two cases the path
  // itself differs, then the child bit is not set.
  EXPECT_EQ(ec::step(nib("ab"), {1, 5}, s.base).error(), ZivoviError::HikeBranchTailEmpty);
  EXPECT_EQ(ec::step(nib("ac4"), {1, 5}, s.base).error(), ZivoviError::HikeBranchMissingEdge);
  EXPECT_EQ(ec::step(nib("ab5"), {1, 5}, s.base).error(), ZivoviError::HikeBranchMissingEdge);
  // At a leaf the whole remaining path must match, and nothing is consumed because there is no
  // further step.
  EXPECT_EQ(ec::step(nib("99"), {1, 24}, s.base).value().consumed, 0u);
  EXPECT_EQ(ec::step(nib("98"), {1, 24}, s.base).error(), ZivoviError::HikeLeafUnexpected);

  // Static IDs number the levels one after another: the root is 1, level 1 starts at 2 and level 2
  // at 18. Path 12 at level 2 is thus 18 + 1 x 16 + 2 = 36.
  EXPECT_EQ(ec::staticVid(nib("a"), 0), 1u);
  EXPECT_EQ(ec::staticVid(nib("0"), 1), 2u);
  EXPECT_EQ(ec::staticVid(nib("f"), 1), 17u);
  EXPECT_EQ(ec::staticVid(nib("a"), 1), 12u);
  EXPECT_EQ(ec::staticVid(nib("12"), 2), 36u);
  EXPECT_EQ(ec::vidText(0x1a), "$1a");
  EXPECT_EQ(ec::vidText(0), "$ø");

  ec::ZivoviAccount acc;
  acc.nonce = 3;
  acc.balance = 12;
  // An account with the default code hash prints nothing after the last comma.
  EXPECT_EQ(ec::toString(acc), "3,12,");
  acc.codeHash.data.fill(0xab);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(ec::toString(acc), "3,12,0x" + hex);
  // The empty root hash must not become a key. The pattern is a regular expression, hence the
  // escaped parentheses.
  EXPECT_DEATH((void)ec::HashKey::fromHash(ec::EMPTY_ROOT_HASH), "key.len != 32 or key.to\\(Hash32\\).isValid");
}

TEST(TrieFetch, EmptyStoreMissesEverything) {
  Store s;
  const auto p = pathOf(std::string(64, '7'));
  EXPECT_EQ(ec::retrieveAccLeaf(s.base, p).error(), ZivoviError::FetchPathNotFound);
  // The miss is counted too, as a hit at the static level.
  EXPECT_EQ(s.db->lookupsHits.load(), 1);
  // Capacity 0: nothing was kept, the second read walks again.
  for (int64_t i = 0; i < s.db->accLeaves.shardCount(); ++i) EXPECT_EQ(s.db->accLeaves.usedCount(i), 0);
  EXPECT_EQ(ec::retrieveAccLeaf(s.base, p).error(), ZivoviError::FetchPathNotFound);
  EXPECT_EQ(s.db->lookupsHits.load(), 2);
  EXPECT_EQ(ec::fetchSlot(s.base, p, p).error(), ZivoviError::FetchPathNotFound);
  // Starting with 0, an empty trie is a plain absence. Starting with 7, that vertex is expected to
  // exist, so its lack is a dangling edge.
  EXPECT_EQ(ec::retrieveLeaf(s.base, 1, nib("1"), 0).error(), ZivoviError::FetchPathNotFound);
  EXPECT_EQ(ec::retrieveLeaf(s.base, 1, nib("1"), 7).error(), ZivoviError::HikeDanglingEdge);
}

TEST(TrieFetch, FindsAccountsAndSlotsInAStoredTrie) {
  Store s;
  const std::string tail(63, '1');
  const auto pa = pathOf("a" + tail);  // an account under nibble a
  const auto pb = pathOf("b" + tail);  // no account there
  const auto slot = pathOf(std::string(64, '5'));
  // The branch uses up the first nibble a, so the leaf keeps the other 63 and sits at 2 + 0xa =
  // 12.
  auto acc = accLeaf(3, 100, nib(tail));
  // The storage trie is rooted at 300. Its root is itself a leaf that holds all 64 nibbles of the
  // slot path.
  acc->stoID = {true, 300};
  s.put({{{1, 1}, branch(2, 1 << 0xa)},
         {{1, 12}, acc},
         {{300, 300}, stoLeaf(42, eth::NibblesBuf::fromBytes(slot.span()))}});
  auto got = ec::retrieveAccLeaf(s.base, pa).value();
  EXPECT_EQ(got.account.nonce, 3u);
  EXPECT_EQ(got.account.balance, 100u);
  EXPECT_EQ(got.stoVid, 300u);
  EXPECT_EQ(got.pfxLen, 63);
  EXPECT_EQ(ec::retrieveAccLeaf(s.base, pb).error(), ZivoviError::FetchPathNotFound);
  EXPECT_EQ(ec::fetchSlot(s.base, pa, slot).value(), 42u);
  // A slot that is not in the trie reads as 0 and not as an error.
  EXPECT_EQ(ec::fetchSlot(s.base, pa, pathOf(std::string(64, '6'))).value(), 0u);

  // An account without storage reads every slot as 0.
  auto bare = s.child(s.base);
  // Placed in the frame's leaf table alone; the backend still has no account at pb.
  bare->accLeaves[pb] = accLeaf(1, 1, nib(tail));
  EXPECT_EQ(ec::fetchSlot(bare, pb, slot).value(), 0u);
  // A frame that deleted the account hides the stored one.
  bare->accLeaves[pa] = nullptr;
  EXPECT_EQ(ec::retrieveAccLeaf(bare, pa).error(), ZivoviError::FetchPathNotFound);
  // A value of nullptr means the frames know that the account is gone. None, as on the next line,
  // means they know nothing and the trie must be read.
  EXPECT_EQ(ec::cachedAccLeaf(bare, pa).value(), nullptr);
  EXPECT_TRUE(ec::cachedAccLeaf(s.base, pa).isNone());

  // A stored branch pointing at a missing child: a dangling edge, not an absence.
  s.put({{{1, 1}, branch(2, 1 << 0xa | 1 << 0xc)}});
  s.db->staticLevel = 2;  // the static jump finds nothing; the walk from the root does the work
  // Nibble c leads to 2 + 0xc = 14, which the branch claims but the backend lacks.
  EXPECT_EQ(ec::retrieveAccLeaf(s.base, pathOf("c" + tail)).error(), ZivoviError::HikeDanglingEdge);
}

TEST(TrieFetch, StaticJumpsReachDeeperLeaves) {
  // Account and storage tries laid out by static IDs two levels deep:
  // root 1, a branch at 2 + n1 whose children sit at 18 + 16 n1 + n2.
  Store s;
  const auto accPath = pathOf(
      "3"
      "7" +
      std::string(62, '1'));
  const auto slot = pathOf(
      "5"
      "a" +
      std::string(62, '2'));
  const uint8_t n1 = 3, n2 = 7, m1 = 5, m2 = 0xa;
  // Two branches use up the first two nibbles, so the leaf keeps 62. Its ID is 18 + 16 x 3 + 7 =
  // 73.
  auto acc = accLeaf(1, 2, eth::NibblesBuf::fromBytes(accPath.span()).slice(2));
  acc->stoID = {true, 500};
  acc->stoHint = 3;  // storage walks start at static level 2
  s.put({{{1, 1}, branch(2, 1 << n1)},
         {{1, 2u + n1}, branch(18 + 16 * n1, 1 << n2)},
         {{1, ec::staticVid(eth::NibblesBuf::fromBytes(accPath.span()), 2)}, acc},
         {{500, 500}, branch(2, 1 << m1)},
         {{500, 2u + m1}, branch(18 + 16 * m1, 1 << m2)},
         {{500, ec::staticVid(eth::NibblesBuf::fromBytes(slot.span()), 2)},
          stoLeaf(77, eth::NibblesBuf::fromBytes(slot.span()).slice(2))}});
  EXPECT_EQ(ec::staticVid(eth::NibblesBuf::fromBytes(accPath.span()), 2), 18u + 16 * n1 + n2);
  for (int64_t level : {1, 2, 3}) {
    s.db->staticLevel = level;
    // Cleared for each level, since the expectations below are for a single lookup.
    s.db->lookupsHits = s.db->lookupsLower = s.db->lookupsHigher = 0;
    auto got = ec::retrieveAccLeaf(s.base, accPath);
    ASSERT_TRUE(got.isOk()) << level;
    EXPECT_EQ(got.value().account.balance, 2u);
    // Found at the static level: a hit; below it: lower; above it: the walk went higher.
    EXPECT_EQ(s.db->lookupsHits.load(), level == 2 ? 1 : 0) << level;
    EXPECT_EQ(s.db->lookupsLower.load(), level == 3 ? 1 : 0) << level;
    EXPECT_EQ(s.db->lookupsHigher.load(), level == 1 ? 1 : 0) << level;
  }
  EXPECT_EQ(ec::fetchSlot(s.base, accPath, slot).value(), 77u);
  // Nibble b is not set in the second branch, so the walk ends there. The next read does reach the
  // leaf at 5a, but the rest of its path differs. Both count as an empty slot.
  EXPECT_EQ(ec::fetchSlot(s.base, accPath,
                          pathOf("5"
                                 "b" +
                                 std::string(62, '2')))
                .value(),
            0u);
  EXPECT_EQ(ec::fetchSlot(s.base, accPath,
                          pathOf("5"
                                 "a" +
                                 std::string(62, '3')))
                .value(),
            0u);
}

TEST(TrieFetch, StaticLevelFollowsTheCounts) {
  Store s;
  auto& d = *s.db;
  EXPECT_EQ(ec::getStaticLevel(d), 1);
  struct Case {
    int64_t start, lower, hits, higher, want;
  } cases[] = {
      {3, 600, 200, 224, 2},  // mostly found lower: down
      {1, 1000, 24, 0, 1},    // never below 1
      {3, 0, 100, 924, 4},    // mostly found higher: up
      {8, 0, 0, 1024, 8},     // never above 8
      {3, 0, 1024, 0, 3},     // hits: stay
      {3, 600, 200, 223, 3},  // 1023 counted: not yet
  };
  for (const auto& c : cases) {
    // All four numbers are set anew for each case, because a call may change them. The level moves
    // by one at most and needs 1024 counted lookups: 600 + 200 + 224 is enough, one fewer is not.
    d.staticLevel = c.start;
    d.lookupsLower = c.lower;
    d.lookupsHits = c.hits;
    d.lookupsHigher = c.higher;
    EXPECT_EQ(ec::getStaticLevel(d), c.want) << c.start << " " << c.lower << " " << c.hits << " " << c.higher;
  }
}

TEST(TrieDelete, RemovesAStorageSubtree) {
  Store s;
  const auto accPath = pathOf(std::string(64, '2'));
  // Bits 1 and 4 from start 301 give the children 302 and 305.
  s.put({{{300, 300}, branch(301, 1 << 1 | 1 << 4)},
         {{300, 302}, stoLeaf(7, nib(std::string(63, '8')))},
         {{300, 305}, stoLeaf(8, nib(std::string(63, '9')))}});
  // Deleting through a child frame records nil entries there and leaves the stored vertices in the
  // backend.
  auto tx = s.child(s.base);
  ASSERT_TRUE(ec::deleteStoTree(tx, {300, 300}, accPath, {}).isOk());
  for (ec::VertexID v : {300u, 302u, 305u}) {
    const ec::RootedVertexID rvid{300, v};
    // Checked before the indexing below, which would insert a null entry for a missing ID and make
    // the comparison pass.
    ASSERT_TRUE(tx->sTab.contains(rvid));
    EXPECT_EQ(tx->sTab[rvid], nullptr);
  }
  EXPECT_EQ(tx->stoLeaves.size(), 2u);
  // The full slot path is the branch nibble 1 followed by the leaf's 63 nibbles. The deletion has
  // to rebuild it on the way down to find the entry's key.
  const auto slotPath = pathOf("1" + std::string(63, '8'));
  ASSERT_TRUE(tx->stoLeaves.contains(ec::stoLeafKey(accPath, slotPath)));
  // A missing vertex with no known key is left alone.
  EXPECT_TRUE(ec::deleteStoTree(tx, {400, 400}, accPath, {}).isOk());
  EXPECT_FALSE(tx->sTab.contains({400, 400}));

  s.put({{{1, 9}, accLeaf(1, 1, nib("1"))}});
  // Vertex 9 is an account leaf, and meeting one during a storage deletion is treated as a defect,
  // not as an error to return.
  EXPECT_DEATH((void)ec::deleteStoTree(tx, {1, 9}, accPath, {}), "Removing storage leaves only!");
}
