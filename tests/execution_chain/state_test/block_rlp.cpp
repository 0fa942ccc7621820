/*
 * Translates between a block's RLP bytes and a DecodedBlock, in both directions. Decoding walks
 * the top-level items by position and hands transactions and headers to small helpers. These
 * helpers throw on bad input, and decodeBlock turns the exceptions it catches into error results
 * that carry the message. Encoding writes the same layout back, so the presence of withdrawals,
 * not their number, decides between three and four items.
 */
#include "block_rlp.hpp"

#include <stdexcept>

#include "eth/rlp/eth_rlp.hpp"
#include "eth/rlp/record_codec.hpp"
#include "eth/rlp/writer.hpp"
#include "results/text.hpp"

namespace state_test {
namespace {

std::string rlpText(const eth::RlpDecodeError& e) { return e.message; }

// One transaction of a block body: a legacy list as it stands, a typed
// envelope inside a byte string.
eth::Transaction bodyTransaction(eth::Rlp item) {
  std::span<const uint8_t> envelope;
  if (item.isList()) {
    envelope = item.rawItem();
  } else {
    envelope = item.readBlobView();
    // A first byte of 0xc0 or more starts an RLP list, which is the legacy form. That form must
    // stand bare in the body, otherwise one block could be written in two ways.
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

}  // namespace

results::Result<DecodedBlock, std::string> decodeBlock(std::span<const uint8_t> rlp) {
  try {
    eth::Rlp top(rlp);
    if (!top.isList()) return results::err(std::string("a block is a list"));
    // The list's own prefix says where it ends, so one extra 0x80 after a good block is caught
    // here and not ignored.
    if (top.currentElemEnd() != rlp.size()) return results::err(std::string("trailing bytes after the block"));
    DecodedBlock block;
    size_t n = 0;
    for (eth::Rlp item : top.items()) {
      // n is raised for each item, so after the loop it holds the item count: the empty list 0xc0
      // leaves 0 and fails the minimum of three below.
      switch (n++) {
        case 0: block.header = bodyHeader(item, "header"); break;
        case 1:
          if (!item.isList()) return results::err(std::string("transactions: expected list"));
          for (eth::Rlp t : item.items()) block.transactions.push_back(bodyTransaction(t));
          break;
        case 2:
          if (!item.isList()) return results::err(std::string("uncles: expected list"));
          for (eth::Rlp u : item.items()) block.uncles.push_back(bodyHeader(u, "uncle"));
          break;
        case 3: {
          // Read into a local and then assigned, so an empty list still sets the optional; an
          // absent fourth item leaves it unset.
          std::vector<eth::Withdrawal> ws;
          eth::rlpRead(item, ws);
          block.withdrawals = std::move(ws);
          break;
        }
        default: return results::err(std::string("a block has at most four items"));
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

results::Result<std::vector<uint8_t>, std::string> encodeBlock(const DecodedBlock& block) {
  eth::RlpDefaultWriter w;
  // startList takes the number of items that follow, so this count has to match what is written
  // below.
  w.startList(block.withdrawals ? 4 : 3);
  w.appendRawBytes(eth::encode(block.header).value());
  w.startList(block.transactions.size());
  for (const eth::Transaction& tx : block.transactions) {
    auto envelope = eth::encode(tx);
    if (envelope.isErr()) return results::err(results::textOf(envelope.error()));
    if (tx.txType == eth::TxType::TxLegacy) w.appendRawBytes(envelope.value());
    else w.writeBlob(envelope.value());
  }
  w.startList(block.uncles.size());
  for (const eth::Header& u : block.uncles) w.appendRawBytes(eth::encode(u).value());
  if (block.withdrawals) {
    w.startList(block.withdrawals->size());
    for (const eth::Withdrawal& wd : *block.withdrawals) w.appendRawBytes(eth::encode(wd));
  }
  return results::ok(w.finish());
}

}  // namespace state_test
