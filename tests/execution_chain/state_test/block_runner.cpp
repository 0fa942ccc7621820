#include "block_runner.hpp"

#include "eth/common/eth_rlp.hpp"
#include "eth/keccak/keccak.hpp"
#include "eth/rlp/record_codec.hpp"
#include "eth/trie/ordered_trie.hpp"

namespace state_test {
namespace {

std::string hex(const eth::Hash32& h) { return eth::to0xHex(h.span()); }

struct Mismatches {
  std::vector<std::string> lines;
  void check(bool ok, const std::string& where, const eth::Hash32& got, const eth::Hash32& want) {
    if (!ok) lines.push_back(where + ": got " + hex(got) + ", expected " + hex(want));
  }
  void hashes(const std::string& where, const eth::Hash32& got, const eth::Hash32& want) {
    check(got == want, where, got, want);
  }
};

eth::Hash32 headerHash(const eth::Header& h) {
  auto r = eth::computeRlpHash(h);
  return r.isOk() ? r.value() : eth::Hash32{};
}

// The roots a header commits to that follow from the block body alone.
void checkBodyRoots(const DecodedBlock& b, const std::string& where, Mismatches& out) {
  const eth::Header& h = b.header;
  auto txRoot = eth::orderedTrieRoot(std::span<const eth::Transaction>(b.transactions));
  if (txRoot.isErr()) out.lines.push_back(where + ": transactions root: " + txRoot.error());
  else out.hashes(where + ": transactions root", txRoot.value(), h.transactionsRoot);
  out.hashes(where + ": uncles hash", eth::keccak256(eth::rlpEncode(b.uncles)), h.ommersHash);
  if (b.withdrawals.has_value() != h.withdrawalsRoot.isSome()) {
    out.lines.push_back(where + ": withdrawals and the header's withdrawals root are not both present");
  } else if (b.withdrawals) {
    out.hashes(where + ": withdrawals root", eth::orderedTrieRoot(std::span<const eth::Withdrawal>(*b.withdrawals)),
               h.withdrawalsRoot.value());
  }
}

}  // namespace

std::vector<std::string> runBlockchainTest(const BlockchainTest& test) {
  Mismatches out;
  out.hashes("genesis hash", headerHash(test.genesis), test.genesisHash);
  out.hashes("genesis state root", stateRoot(test.pre), test.genesis.stateRoot);

  const eth::Header* parent = &test.genesis;
  eth::Hash32 parentHash = test.genesisHash;
  for (size_t i = 0; i < test.blocks.size(); ++i) {
    const TestBlock& tb = test.blocks[i];
    if (!tb.expectException.empty()) continue;  // counted by the caller
    const eth::Header& h = tb.block.header;
    const std::string where = "block " + std::to_string(i + 1) + " (number " + std::to_string(h.number) + ")";
    out.hashes(where + ": header hash", headerHash(h), tb.hash);
    out.hashes(where + ": parent hash", h.parentHash, parentHash);
    if (h.number != parent->number + 1)
      out.lines.push_back(where + ": number does not follow the parent's " + std::to_string(parent->number));
    checkBodyRoots(tb.block, where, out);
    parent = &h;
    parentHash = tb.hash;
  }
  out.hashes("last block hash", parentHash, test.lastBlockHash);
  return out.lines;
}

}  // namespace state_test
