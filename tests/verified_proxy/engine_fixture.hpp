#pragma once
// An in-process execution backend over recorded chain data, for the engine
// tests and benchmarks: blocks, receipts, proofs, code and logs served from
// maps, each answer a fresh copy that a test may alter through a hook
// before it leaves, and a count of the calls made.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/futures.hpp"
#include "verified_proxy/engine/engine.hpp"

namespace engine_test {

using namespace verified_proxy;

// A block of an RLP chain file: the JSON-RPC block with full transactions,
// its uncles as a server answers eth_getUncleByBlockHashAndIndex (a block
// object of each uncle's header, without transactions), and the lengths
// and bytes the file holds: the block's RLP length, each uncle's RLP.
struct ChainBlock {
  web3::BlockObject block;
  std::vector<web3::BlockObject> uncles;
  size_t rlpLength = 0;
  std::vector<Bytes> uncleRlp;
};

struct FakeChain {
  std::map<Hash32, web3::BlockObject> blocks;  // with full transactions
  // The uncles (eth_getUncleByBlockHashAndIndex answers) by the hash of the
  // block that lists them.
  std::map<Hash32, std::vector<web3::BlockObject>> uncles;
  std::map<uint64_t, Hash32> byNumber;
  std::map<uint64_t, std::vector<web3::ReceiptObject>> receipts;
  std::map<std::pair<Address, uint64_t>, ProofResponse> proofs;
  std::map<Address, Bytes> code;
  std::vector<LogObject> logs;
  std::map<Hash32, web3::ReceiptObject> txReceipts;
  std::map<Hash32, web3::TransactionObject> txs;  // eth_getTransactionByHash answers
  std::vector<AccessListResult> accessLists;      // answered in turn, the last repeated

  // Hooks that alter an answer before it leaves.
  std::function<void(web3::BlockObject&)> onBlock;
  // An uncle's answer may also be made null, or one of the hook's own.
  std::function<void(uint64_t index, BlockObjectRef& uncle)> onUncle;
  // When set, what every uncle call answers.
  results::Opt<ErrorTuple> uncleError;
  std::function<void(ProofResponse&)> onProof;
  std::function<void(Bytes&)> onCode;
  std::function<void(std::vector<ReceiptObjectRef>&)> onReceipts;
  std::function<void(std::vector<LogObject>&)> onLogs;
  std::function<void(FeeHistoryResult&)> onFeeHistory;
  // Milliseconds each answer waits before it completes (0: at once).
  int delayMs = 0;

  std::map<std::string, int> calls;
  // The trip each call went in, in the order asked: one more than the
  // deepest trip of the answers given before it was asked. Calls asked
  // together share one, and the deepest is the longest chain of calls each
  // asked only after the one before it was answered: the round trips of a
  // read (with delayMs above 0, so that no answer comes within its call).
  std::vector<std::pair<std::string, int>> trips;
  int answeredTrip = 0;
  std::string lastMethod;  // the method of the call being answered
  int roundTrips() const;

  void addBlock(web3::BlockObject blk);
  void addBlock(ChainBlock blk);
  // Drops the blocks below `first`, with their receipts and uncles: a server whose
  // history begins there.
  void dropBelow(uint64_t first);
  const web3::BlockObject& block(uint64_t number) const { return blocks.at(byNumber.at(number)); }
  uint64_t tip() const { return byNumber.rbegin()->first; }
};
using FakeChainRef = std::shared_ptr<FakeChain>;

// A deep copy; with `full` false the transactions become their hashes.
BlockObjectRef copyBlock(const web3::BlockObject& blk, bool full);

// The backend over `chain`: every call is counted in `chain->calls`.
// eth_feeHistory answers as a node does over the blocks it holds: the range
// down to its first block, the fields read from the headers (the base fee
// after the newest from the next block's header, 0 at the tip), blob fields
// and rewards zeros; for a newest block it does not hold, the error object
// "header not found".
class ChainBackend : public ExecutionApiBackend {
 public:
  explicit ChainBackend(FakeChainRef chain) : chain(std::move(chain)) {}

  EngineFuture<UInt256> eth_chainId() override;
  EngineFuture<BlockObjectRef> eth_getBlockByHash(Hash32 hash, bool full) override;
  EngineFuture<BlockObjectRef> eth_getBlockByNumber(RtBlockIdentifier id, bool full) override;
  EngineFuture<BlockObjectRef> eth_getUncleByBlockHashAndIndex(Hash32 hash, Quantity index) override;
  EngineFuture<ProofResponse> eth_getProof(Address address, std::vector<Bytes32> keys, RtBlockIdentifier id) override;
  EngineFuture<AccessListResult> eth_createAccessList(TransactionArgs args, RtBlockIdentifier id) override;
  EngineFuture<Bytes> eth_getCode(Address address, RtBlockIdentifier id) override;
  EngineFuture<ReceiptList> eth_getBlockReceipts(RtBlockIdentifier id) override;
  EngineFuture<ReceiptObjectRef> eth_getTransactionReceipt(Hash32 txHash) override;
  EngineFuture<TransactionObjectRef> eth_getTransactionByHash(Hash32 txHash) override;
  EngineFuture<std::vector<LogObject>> eth_getLogs(FilterOptions filter) override;
  EngineFuture<FeeHistoryResult> eth_feeHistory(Quantity count, RtBlockIdentifier newest,
                                                std::vector<double> percentiles) override;
  EngineFuture<Hash32> eth_sendRawTransaction(Bytes tx) override;

 protected:
  FakeChainRef chain;
};

ExecutionApiBackendRef makeBackend(FakeChainRef chain);

// The blocks of an RLP chain file (concatenated blocks).
std::vector<ChainBlock> loadChainRlp(const std::string& path);
// The text of the first line of an .io exchange file marked `mark` (">>"
// the request, "<<" the answer), without its mark.
std::string ioLine(const std::string& path, std::string_view mark);
// The "result" of the answer line of an .io exchange file, as JSON text.
std::string ioResult(const std::string& path);
std::string readFile(const std::string& path);

// A block of a header, with no transactions and, when the header commits to
// withdrawals, an empty list of them.
web3::BlockObject toBlockObject(const eth::Header& h);
void fillHeaderFields(web3::BlockObject& b, const eth::Header& h);

// A full transaction object of an execution transaction.
web3::TransactionObject toTransactionObject(const eth::Transaction& tx);

std::string testdata(const std::string& rel);

// Runs the loop until `f` ends and returns its value.
template <class T>
T run(orvane::Future<T> f);

}  // namespace engine_test

#include "orvane/loop.hpp"

template <class T>
T engine_test::run(orvane::Future<T> f) {
  return orvane::waitFor(f);
}
