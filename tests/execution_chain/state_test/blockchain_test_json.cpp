/*
 * Turns a BlockchainTests file into BlockchainTest values holding decoded blocks.
 * loadBlockchainTests decodes each test's genesis header and hands each block to readBlock, which
 * decodes its RLP and recovers one sender per transaction. Failures inside a test travel as
 * exceptions: readBlock gives the bare reason, the loader adds the file and test name, and one bad
 * test rejects the whole file.
 */
#include "blockchain_test_json.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "execution_chain/transaction.hpp"
#include "execution_chain/tx_signature.hpp"
#include "state_test_json.hpp"
#include "utils/byteutils.hpp"

namespace state_test {
namespace {

using nlohmann::json;

TestBlock readBlock(const json& b) {
  TestBlock tb;
  if (b.contains("expectException")) {
    // An invalid block by design; its RLP may not even decode.
    tb.expectException = b["expectException"].get<std::string>();
    // Only expectException is set here; block, hash and senders keep their defaults, so callers
    // must look at expectException first.
    return tb;
  }
  const Bytes rlp = utils::hexToSeqByte(jsonField(b, "rlp").get<std::string>());
  auto decoded = decodeBlock(rlp);
  if (decoded.isErr()) throw std::runtime_error("block rlp: " + decoded.error());
  tb.block = std::move(decoded).value();
  // Copied from the file, not computed from the decoded header, so the two can still be compared
  // later.
  tb.hash = jsonHash(jsonField(jsonField(b, "blockHeader"), "hash"));
  const json& txs = jsonField(b, "transactions");
  // The loop below uses one index for both lists, so their lengths must agree first.
  if (txs.size() != tb.block.transactions.size())
    throw std::runtime_error("the block's transaction list and its rlp differ in length");
  for (size_t i = 0; i < txs.size(); ++i) {
    const auto sig = svptest::signatureOf(tb.block.transactions[i]);
    // A signature that cannot be extracted becomes none and meets the same check as a failed
    // recovery.
    auto sender = sig ? execution_chain::transaction::recoverSender(sig.value().hash, sig.value().sig)
                      : results::Opt<eth::Address>(results::none());
    if (!sender) throw std::runtime_error("transaction " + std::to_string(i) + ": the signature does not recover");
    // The file's sender is optional and serves as a cross-check; the recovered one is what gets
    // stored.
    if (txs[i].contains("sender") && jsonAddress(txs[i]["sender"]) != sender.value())
      throw std::runtime_error("transaction " + std::to_string(i) + ": recovered sender differs from the file's");
    tb.senders.push_back(sender.value());
  }
  return tb;
}

}  // namespace

std::vector<BlockchainTest> loadBlockchainTests(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  const json doc = json::parse(in);
  std::vector<BlockchainTest> tests;
  for (const auto& [name, t] : doc.items()) {
    try {
      BlockchainTest bt;
      bt.name = name;
      bt.network = jsonField(t, "network").get<std::string>();
      bt.pre = readWorldState(jsonField(t, "pre"));
      const Bytes genesisRlp = utils::hexToSeqByte(jsonField(t, "genesisRLP").get<std::string>());
      auto genesis = decodeBlock(genesisRlp);
      if (genesis.isErr()) throw std::runtime_error("genesis rlp: " + genesis.error());
      bt.genesis = std::move(genesis).value().header;
      bt.genesisHash = jsonHash(jsonField(jsonField(t, "genesisBlockHeader"), "hash"));
      for (const json& b : jsonField(t, "blocks")) bt.blocks.push_back(readBlock(b));
      if (t.contains("postState")) bt.postState = readWorldState(t["postState"]);
      if (t.contains("postStateHash")) bt.postStateHash = jsonHash(t["postStateHash"]);
      // One of the two is enough, and both may be set.
      if (!bt.postState && !bt.postStateHash) throw std::runtime_error("neither postState nor postStateHash");
      bt.lastBlockHash = jsonHash(jsonField(t, "lastblockhash"));
      tests.push_back(std::move(bt));
    } catch (const std::exception& e) {
      throw std::runtime_error(file.string() + ": " + name + ": " + e.what());
    }
  }
  return tests;
}

}  // namespace state_test
