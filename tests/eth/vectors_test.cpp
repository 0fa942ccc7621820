// The official Ethereum test vectors: RLP, tries, block headers (and the
// transactions and withdrawals roots of every block) and transactions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "eth/rlp/eth_rlp.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "secp256k1/secp256k1.hpp"
#include "support/support.hpp"
#include "trie_ref.hpp"
#include "uint256/io.hpp"

using namespace eth;
using json = nlohmann::json;
using svptest::fromHex;
using svptest::toHex;
namespace fs = std::filesystem;

namespace {

// Checks the RLP codec, tries, header and transaction hashing and sender recovery against JSON
// fixtures under the test data directory. Each test loads its files, turns hex fields into bytes,
// runs them through the code under test and compares roots, hashes or re-encoded bytes with the
// expected text. The RLP test goes both ways, through a recursive reader and a recursive writer;
// the block test feeds genesis and later blocks to one checker that adds to shared counters. Tests
// end with a minimum count, so a fixture directory that yields almost nothing fails instead of
// passing unnoticed.
fs::path ethTests() { return svptest::testdataDir() / "ethereum-tests"; }

json load(const fs::path& p) { return json::parse(svptest::readTextFile(p)); }

// The prefix is optional and only removed at position 0: rfind with start 0 can match nowhere
// else.
std::vector<uint8_t> hexBytes(std::string s) {
  if (s.rfind("0x", 0) == 0) s = s.substr(2);
  return fromHex(s);
}

// Writes a test "in" value: strings are bytes, numbers integers ("#n" big).
void writeIn(RlpDefaultWriter& w, const json& v) {
  if (v.is_array()) {
    // The writer is told the item count before the items; a nested list counts as one item of its
    // parent, and the recursion announces its own count.
    w.startList(v.size());
    for (const json& e : v) writeIn(w, e);
  } else if (v.is_number_unsigned() || v.is_number_integer()) {
    w.writeInt(v.get<uint64_t>());
  } else {
    const std::string s = v.get<std::string>();
    if (!s.empty() && s[0] == '#') {
      // May exceed 256 bits: the big-endian bytes without leading zeros.
      const auto be = uint256::toBytesBE(uint256::parse<512>(s.substr(1), 10));
      // For "#256" the 64-byte form has 62 leading zeros, so the blob is 01 00. Zero skips all 64
      // and writes an empty blob, which is how RLP encodes the integer 0.
      size_t skip = 0;
      while (skip < be.size() && be[skip] == 0) ++skip;
      w.writeBlob(std::span<const uint8_t>(be.data() + skip, be.size() - skip));
    } else w.writeBlob(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
}

// Walks every item (lists recursively) and re-encodes what it read; the
// input must be exactly one item.
void walk(Rlp& r, RlpDefaultWriter& w) {
  if (r.isList()) {
    Rlp items = r.readListPayload();
    std::vector<std::vector<uint8_t>> parts;
    size_t n = 0;
    // The item count is known only after the payload has been walked, while startList needs it
    // first, so the children are encoded into a writer of their own.
    RlpDefaultWriter inner;
    while (items.hasData()) {
      walk(items, inner);
      ++n;
    }
    w.startList(n);
    // Re-encode through the writer's own list handling.
    const std::vector<uint8_t> body = inner.finish();
    // The children are handed over one by one, so that the outer writer receives as many items as
    // startList announced. For [1, [2]] the body is 01 c1 02 with n = 2, appended as 01 and then
    // c1 02.
    Rlp again(body);
    while (again.hasData()) {
      w.appendRawBytes(again.rawItem());
      again.skipElem();
    }
  } else {
    w.writeBlob(r.readBlobView());
  }
}

// Turns the reader's RlpError into an error result, so a malformed vector can be expected to fail
// without ending the test. Other exceptions pass through.
results::Result<std::vector<uint8_t>, std::string> decodeAll(std::span<const uint8_t> in) {
  try {
    Rlp r(in);
    RlpDefaultWriter w;
    walk(r, w);
    // walk consumes a single item; input such as 01 02 leaves 02 behind and is refused here.
    if (r.hasData()) return results::err(std::string("trailing bytes"));
    return results::ok(w.finish());
  } catch (const RlpError& e) {
    return results::err(std::string(e.what()));
  }
}

}  // namespace

TEST(EthVectors, RlpTests) {
  size_t valid = 0, invalid = 0;
  for (const char* file :
       {"RLPTests/rlptest.json", "RLPTests/invalidRLPTest.json", "RLPTests/RandomRLPTests/example.json"}) {
    const json j = load(ethTests() / file);
    for (const auto& [name, t] : j.items()) {
      const std::vector<uint8_t> out = hexBytes(t["out"].get<std::string>());
      // In these files "in" is either the value to encode or a marker. INVALID means that "out"
      // must be refused; VALID means that it must decode, with no value given to encode.
      const bool isInvalid = t["in"].is_string() && t["in"] == "INVALID";
      const bool isValidOnly = t["in"].is_string() && t["in"] == "VALID";
      auto dec = decodeAll(out);
      if (isInvalid) {
        EXPECT_TRUE(dec.isErr()) << name;
        ++invalid;
        continue;
      }
      ASSERT_TRUE(dec.isOk()) << name << ": " << dec.error();
      // Re-encoding also exposes a reader that accepts a non-canonical form: 81 01 read as the
      // byte 01 would be written back as 01 and differ.
      EXPECT_EQ(toHex(dec.value()), toHex(out)) << name;  // byte for byte
      if (!isValidOnly) {
        RlpDefaultWriter w;
        writeIn(w, t["in"]);
        EXPECT_EQ(toHex(w.finish()), toHex(out)) << name;
      }
      ++valid;
    }
  }
  EXPECT_GT(valid, 20u);
  EXPECT_GT(invalid, 20u);
}

TEST(EthVectors, TrieTests) {
  size_t count = 0;
  for (const char* file : {"trietest.json", "trieanyorder.json", "trietest_secureTrie.json",
                           "trieanyorder_secureTrie.json", "hex_encoded_securetrie_test.json"}) {
    // The file name selects the secure variant, in which the trie is keyed by the keccak256 of
    // each key instead of the key itself.
    const bool secure = std::string(file).find("secure") != std::string::npos;
    const json j = load(ethTests() / "TrieTests" / file);
    for (const auto& [name, t] : j.items()) {
      // Keys and values are hex when they start with "0x", otherwise the characters themselves are
      // the bytes.
      auto bytesOf = [](const json& v) -> std::vector<uint8_t> {
        const std::string s = v.get<std::string>();
        if (s.rfind("0x", 0) == 0) return hexBytes(s);
        return {s.begin(), s.end()};
      };
      trieref::Trie trie;
      auto apply = [&](const json& k, const json& v) {
        std::vector<uint8_t> key = bytesOf(k);
        if (secure) {
          const Hash32 h = keccak256(key);
          key.assign(h.begin(), h.end());
        }
        // A null or empty value ("0x" included) deletes the key. Array vectors may write a key and
        // later remove it, so their pairs must be applied in file order.
        if (v.is_null() || bytesOf(v).empty()) trie.items.erase(key);
        else trie.items[key] = bytesOf(v);
      };
      if (t["in"].is_array())
        for (const json& kv : t["in"]) apply(kv[0], kv[1]);
      else
        for (const auto& [k, v] : t["in"].items()) apply(json(k), v);
      // The root is taken once, after the last update, so only the final contents are compared.
      EXPECT_EQ(toString(trie.root()), t["root"].get<std::string>()) << file << " " << name;
      ++count;
    }
  }
  EXPECT_GT(count, 15u);
}

namespace {
struct BlockStats {
  size_t headers = 0, txRoots = 0, withdrawalRoots = 0, txs = 0;
  std::set<std::string> forks;
};

// The ASSERT macros return from this function alone: a block that fails one is abandoned, and the
// caller goes on with the next. A counter therefore shows how many blocks got as far as that
// check.
void checkBlock(const std::vector<uint8_t>& blockRlp, const std::string& wantHash, BlockStats& st,
                const std::string& where) {
  Rlp r(blockRlp);
  ASSERT_TRUE(r.isList()) << where;
  // A block is [header, transactions, uncles, withdrawals?].
  std::vector<Rlp> parts;
  for (Rlp part : r.items()) parts.push_back(part);
  ASSERT_GE(parts.size(), 3u) << where;
  const Rlp headerItem = parts[0];
  const auto header = decodeHeader(headerItem.bytes());
  ASSERT_TRUE(header.isOk()) << where << ": " << header.error();
  // This hash is over the decoded header encoded again, so a field lost or changed on the way
  // shows up against both the fixture's hash and the hash of the original header bytes below.
  const auto hash = computeRlpHash(header.value());
  ASSERT_TRUE(hash.isOk()) << where;
  EXPECT_EQ(toString(hash.value()), wantHash) << where;
  EXPECT_EQ(hash.value(), keccak256(headerItem.bytes())) << where;
  ++st.headers;

  std::vector<Transaction> txs;
  Rlp txList = parts[1];
  Rlp items = txList.readListPayload();
  while (items.hasData()) {
    // Inside a block a legacy transaction is an RLP list, decoded from the whole item with its
    // list prefix. A typed one is a byte string holding the type byte and payload, so the string's
    // own prefix is taken off first. Neither read moves the cursor; skipElem below does.
    auto tx = items.isList() ? decodeTransaction(items.rawItem()) : decodeTransaction(items.toBytes());
    ASSERT_TRUE(tx.isOk()) << where << ": " << tx.error();
    txs.push_back(std::move(tx.value()));
    items.skipElem();
  }
  EXPECT_EQ(orderedTrieRoot(txs).value(), header.value().transactionsRoot) << where;
  ++st.txRoots;
  st.txs += txs.size();
  // Withdrawals arrived with Shanghai: earlier headers have no such root and earlier blocks no
  // fourth part.
  if (header.value().withdrawalsRoot.isSome() && parts.size() > 3) {
    std::vector<Withdrawal> ws;
    Rlp wl = parts[3];
    rlpRead(wl, ws);
    EXPECT_EQ(orderedTrieRoot(ws), header.value().withdrawalsRoot.value()) << where;
    ++st.withdrawalRoots;
  }
}
}  // namespace

TEST(EthVectors, ValidBlocksHeaderHashesAndRoots) {
  BlockStats st;
  for (const auto& entry : fs::recursive_directory_iterator(ethTests() / "BlockchainTests" / "ValidBlocks")) {
    if (entry.path().extension() != ".json") continue;
    const json j = load(entry.path());
    for (const auto& [name, t] : j.items()) {
      const std::string where = entry.path().filename().string() + "/" + name;
      st.forks.insert(t.value("network", "?"));
      checkBlock(hexBytes(t["genesisRLP"].get<std::string>()), t["genesisBlockHeader"]["hash"].get<std::string>(), st,
                 where + "/genesis");
      for (const json& b : t["blocks"]) {
        // An entry without its bytes or without an expected header leaves nothing to compare.
        if (!b.contains("rlp") || !b.contains("blockHeader")) continue;
        checkBlock(hexBytes(b["rlp"].get<std::string>()), b["blockHeader"]["hash"].get<std::string>(), st, where);
      }
    }
  }
  std::string forks;
  for (const auto& f : st.forks) forks += f + " ";
  std::cout << "headers " << st.headers << ", tx roots " << st.txRoots << " (" << st.txs << " txs), withdrawal roots "
            << st.withdrawalRoots << ", forks: " << forks << "\n";
  EXPECT_GT(st.headers, 400u);
}

namespace {
// The sender of a signed legacy or typed transaction.
results::Result<Address, std::string> recoverSender(const Transaction& tx) {
  auto h = txSigningHash(tx);
  if (h.isErr()) return results::err(results::textOf(h.error()));
  uint8_t recid;
  // Legacy V carries the parity as 27 or 28, or under EIP-155 as 35 + 2 * chain id + parity: for
  // chain 1, 37 gives 0 and 38 gives 1. Typed transactions store the parity itself.
  if (tx.txType == TxType::TxLegacy) recid = static_cast<uint8_t>(tx.V >= 35 ? (tx.V - 35) % 2 : tx.V - 27);
  else recid = static_cast<uint8_t>(tx.V);
  std::array<uint8_t, 65> sig{};
  // The fixed-width form keeps leading zeros, so R fills bytes 0 to 31 and S bytes 32 to 63, with
  // the recovery id last.
  const auto r = uint256::toBytesBE(tx.R), s = uint256::toBytesBE(tx.S);
  std::copy(r.begin(), r.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  sig[64] = recid;
  auto rs = secp256k1::SkRecoverableSignature::fromRaw(sig);
  if (rs.isErr()) return results::err(rs.error().message);
  auto pk = secp256k1::recover(rs.value(), h.value().data);
  if (pk.isErr()) return results::err(pk.error().message);
  const auto raw = secp256k1::keys::PublicKey{pk.value()}.toRaw();
  return results::ok(toAddress(keccak256(raw)));
}

// Sums the base cost, the creation surcharge (from Homestead) and the calldata bytes. A creation
// with payload 00 01 costs 21000 + 32000 + 4 + 16 = 53020 from Istanbul on, and 21000 + 4 + 68 =
// 21072 under Frontier.
uint64_t intrinsicGas(const Transaction& tx, bool istanbul, bool homestead) {
  uint64_t g = 21000;
  if (tx.to.isNone() && homestead) g += 32000;
  for (uint8_t b : tx.payload) g += b == 0 ? 4 : (istanbul ? 16 : 68);
  return g;
}
}  // namespace

TEST(EthVectors, TransactionTests) {
  size_t checked = 0, rejected = 0;
  for (const auto& entry : fs::recursive_directory_iterator(ethTests() / "TransactionTests")) {
    if (entry.path().extension() != ".json") continue;
    json j;
    try {
      j = load(entry.path());
    } catch (const json::exception& e) {
      // A fixture that does not parse fails the test, except the copies known
      // to be cut short in the shared test data (named here, with the reason).
      static const std::set<std::string> knownCut = {"DataTestZeroBytes.json"};  // ends after 2,560 bytes
      if (knownCut.count(entry.path().filename().string()) != 0) {
        std::cout << "skipped " << entry.path().filename() << ": the shared copy is cut short (" << e.what() << ")\n";
        continue;
      }
      ADD_FAILURE() << entry.path() << " does not parse: " << e.what();
      continue;
    }
    for (const auto& [name, t] : j.items()) {
      // Decoded once per vector, as decoding takes no fork; the loop below judges the same result
      // under each fork's rules.
      const auto tx = decodeTransaction(hexBytes(t["txbytes"].get<std::string>()));
      for (const auto& [fork, res] : t["result"].items()) {
        // Istanbul is found by exclusion: a fork name not in this list gets the 16-gas calldata
        // price, so later forks need no entry, but an earlier one must be listed.
        const bool istanbul = fork != "Frontier" && fork != "Homestead" && fork != "EIP150" && fork != "EIP158" &&
                              fork != "Byzantium" && fork != "Constantinople" && fork != "ConstantinopleFix";
        const bool homestead = fork != "Frontier";
        if (res.contains("exception")) {
          // Any one of three grounds counts as a refusal: undecodable bytes, no recoverable
          // sender, or a gas limit below the intrinsic cost. The order matters, because tx.value()
          // may be read only once decoding has succeeded.
          const bool refused = tx.isErr() || recoverSender(tx.value()).isErr() ||
                               tx.value().gasLimit < intrinsicGas(tx.value(), istanbul, homestead);
          EXPECT_TRUE(refused) << name << " " << fork;
          ++rejected;
          continue;
        }
        ASSERT_TRUE(tx.isOk()) << name << ": " << tx.error();
        EXPECT_EQ(toString(computeRlpHash(tx.value()).value()), res["hash"].get<std::string>()) << name;
        auto sender = recoverSender(tx.value());
        ASSERT_TRUE(sender.isOk()) << name << ": " << sender.error();
        EXPECT_EQ(toString(sender.value()), res["sender"].get<std::string>()) << name << " " << fork;
        // stoull in base 16 accepts the "0x" prefix, so "0x5208" reads as 21000.
        EXPECT_EQ(intrinsicGas(tx.value(), istanbul, homestead),
                  std::stoull(res["intrinsicGas"].get<std::string>(), nullptr, 16))
            << name << " " << fork;
        ++checked;
      }
    }
  }
  // Both counters go up once per fork result, not once per transaction.
  EXPECT_GT(checked, 10u);
  EXPECT_GT(rejected, 10u);
}
