#include "blockchain_test_json.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "eth/common/eth_rlp.hpp"
#include "eth/rlp/record_codec.hpp"
#include "execution_chain/transaction.hpp"
#include "execution_chain/tx_signature.hpp"
#include "state_test_json.hpp"
#include "utils/byteutils.hpp"

namespace state_test {
namespace {

using nlohmann::json;

const json& member(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) throw std::runtime_error(std::string("missing field ") + name);
  return *it;
}

template <size_t N>
eth::FixedBytes<N> fixedHex(const json& v) {
  eth::FixedBytes<N> out;
  utils::hexToByteArrayStrict(v.get<std::string>(), out.data);
  return out;
}

std::string rlpText(const eth::RlpDecodeError& e) { return e.message; }

// One transaction of a block body: a legacy list as it stands, a typed
// envelope inside a byte string.
eth::Transaction bodyTransaction(eth::Rlp item) {
  std::span<const uint8_t> envelope;
  if (item.isList()) {
    envelope = item.rawItem();
  } else {
    envelope = item.readBlobView();
    if (!envelope.empty() && envelope[0] >= 0xc0)
      throw std::runtime_error("a legacy transaction wrapped in a byte string");
  }
  auto tx = eth::decodeTransaction(envelope);
  if (tx.isErr()) throw std::runtime_error("transaction: " + rlpText(tx.error()));
  return std::move(tx).value();
}

eth::Header bodyHeader(const eth::Rlp& item, const char* what) {
  if (!item.isList()) throw std::runtime_error(std::string(what) + ": expected list");
  auto h = eth::decodeHeader(item.rawItem());
  if (h.isErr()) throw std::runtime_error(std::string(what) + ": " + rlpText(h.error()));
  return std::move(h).value();
}

TestBlock readBlock(const json& b) {
  TestBlock tb;
  if (b.contains("expectException")) {
    // An invalid block by design; its RLP may not even decode.
    tb.expectException = b["expectException"].get<std::string>();
    return tb;
  }
  const Bytes rlp = utils::hexToSeqByte(member(b, "rlp").get<std::string>());
  auto decoded = decodeBlock(rlp);
  if (decoded.isErr()) throw std::runtime_error("block rlp: " + decoded.error());
  tb.block = std::move(decoded).value();
  tb.hash = fixedHex<32>(member(member(b, "blockHeader"), "hash"));
  const json& txs = member(b, "transactions");
  if (txs.size() != tb.block.transactions.size())
    throw std::runtime_error("the block's transaction list and its rlp differ in length");
  for (size_t i = 0; i < txs.size(); ++i) {
    const auto sig = svptest::signatureOf(tb.block.transactions[i]);
    auto sender = sig ? execution_chain::transaction::recoverSender(sig.value().hash, sig.value().sig)
                      : results::Opt<eth::Address>(results::none());
    if (!sender) throw std::runtime_error("transaction " + std::to_string(i) + ": the signature does not recover");
    if (txs[i].contains("sender") && fixedHex<20>(txs[i]["sender"]) != sender.value())
      throw std::runtime_error("transaction " + std::to_string(i) + ": recovered sender differs from the file's");
    tb.senders.push_back(sender.value());
  }
  return tb;
}

}  // namespace

results::Result<DecodedBlock, std::string> decodeBlock(std::span<const uint8_t> rlp) {
  try {
    eth::Rlp top(rlp);
    if (!top.isList()) return results::err(std::string("a block is a list"));
    if (top.currentElemEnd() != rlp.size()) return results::err(std::string("trailing bytes after the block"));
    DecodedBlock block;
    size_t n = 0;
    for (eth::Rlp item : top.items()) {
      switch (n++) {
        case 0:
          block.header = bodyHeader(item, "header");
          break;
        case 1:
          if (!item.isList()) return results::err(std::string("transactions: expected list"));
          for (eth::Rlp t : item.items()) block.transactions.push_back(bodyTransaction(t));
          break;
        case 2:
          if (!item.isList()) return results::err(std::string("uncles: expected list"));
          for (eth::Rlp u : item.items()) block.uncles.push_back(bodyHeader(u, "uncle"));
          break;
        case 3: {
          std::vector<eth::Withdrawal> ws;
          eth::rlpRead(item, ws);
          block.withdrawals = std::move(ws);
          break;
        }
        default:
          return results::err(std::string("a block has at most four items"));
      }
    }
    if (n < 3) return results::err(std::string("a block has at least three items"));
    return results::ok(std::move(block));
  } catch (const eth::RlpError& e) {
    return results::err(std::string(e.what()));
  } catch (const std::runtime_error& e) {
    return results::err(std::string(e.what()));
  }
}

std::vector<BlockchainTest> loadBlockchainTests(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  const json doc = json::parse(in);
  std::vector<BlockchainTest> tests;
  for (const auto& [name, t] : doc.items()) {
    try {
      BlockchainTest bt;
      bt.name = name;
      bt.network = member(t, "network").get<std::string>();
      bt.pre = readWorldState(member(t, "pre"));
      const Bytes genesisRlp = utils::hexToSeqByte(member(t, "genesisRLP").get<std::string>());
      auto genesis = decodeBlock(genesisRlp);
      if (genesis.isErr()) throw std::runtime_error("genesis rlp: " + genesis.error());
      bt.genesis = std::move(genesis).value().header;
      bt.genesisHash = fixedHex<32>(member(member(t, "genesisBlockHeader"), "hash"));
      for (const json& b : member(t, "blocks")) bt.blocks.push_back(readBlock(b));
      if (t.contains("postState")) bt.postState = readWorldState(t["postState"]);
      if (t.contains("postStateHash")) bt.postStateHash = fixedHex<32>(t["postStateHash"]);
      if (!bt.postState && !bt.postStateHash) throw std::runtime_error("neither postState nor postStateHash");
      bt.lastBlockHash = fixedHex<32>(member(t, "lastblockhash"));
      tests.push_back(std::move(bt));
    } catch (const std::exception& e) {
      throw std::runtime_error(file.string() + ": " + name + ": " + e.what());
    }
  }
  return tests;
}

}  // namespace state_test
