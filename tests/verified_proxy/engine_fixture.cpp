/*
 * Serves an execution API backend from an in-memory chain, so that engine code can run against
 * recorded blocks, proofs, receipts and logs without a node. Block files decoded by loadChainRlp
 * enter the chain through addBlock, and ChainBackend looks its answers up there. Block, receipt
 * and transaction queries hand out fresh copies, and where a hook such as onBlock or onProof is
 * set, it may alter the copy before it is sent. Replies pass through the coroutine answer, which
 * can delay them and numbers them so that roundTrips can tell dependent requests from concurrent
 * ones.
 */
#include "engine_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "eth/keccak/keccak.hpp"
#include "eth/rlp/eth_rlp.hpp"
#include "eth/rlp/rlp.hpp"
#include "orvane/timer.hpp"

namespace engine_test {

using results::ok;

std::string testdata(const std::string& rel) { return std::string(SVP_TESTDATA_DIR) + "/" + rel; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the rest of the first line that starts with the mark and a space. With the mark "<<",
// the line "<< {}" yields "{}", while "<<{}" is passed over because the space is missing.
std::string ioLine(const std::string& path, std::string_view mark) {
  std::istringstream lines(readFile(path));
  std::string line;
  while (std::getline(lines, line))
    if (line.starts_with(mark) && line.size() > mark.size() && line[mark.size()] == ' ')
      return line.substr(mark.size() + 1);
  throw std::runtime_error("no " + std::string(mark) + " line in " + path);
}

// The result is parsed and dumped again, so it comes back compact and with object keys sorted,
// whatever the spacing in the file. A response without a "result" member, such as an RPC error,
// makes at() throw.
std::string ioResult(const std::string& path) { return nlohmann::json::parse(ioLine(path, "<<")).at("result").dump(); }

// A second block with the same number takes over the byNumber entry, but the earlier one stays in
// blocks and can still be fetched by hash. The number is recorded first because the next line
// moves the block away.
void FakeChain::addBlock(web3::BlockObject blk) {
  byNumber[web3::toU64(blk.number)] = blk.hash;
  blocks[blk.hash] = std::move(blk);
}

void FakeChain::addBlock(ChainBlock blk) {
  // The uncles are keyed by the block's hash, so they must be stored before the block is moved
  // into the other overload. A block without uncles gets no entry, which the uncle lookup treats
  // like an index out of range.
  if (!blk.uncles.empty()) uncles[blk.block.hash] = std::move(blk.uncles);
  addBlock(std::move(blk.block));
}

// Walks byNumber from its lowest key and stops at the first one to keep: with blocks 3 to 6,
// dropBelow(5) leaves 5 and 6. The byNumber entry goes last, since its hash is needed to find the
// transactions, uncles and block. Proofs, code and logs are untouched.
void FakeChain::dropBelow(uint64_t first) {
  for (auto it = byNumber.begin(); it != byNumber.end() && it->first < first; it = byNumber.erase(it)) {
    for (const auto& entry : blocks.at(it->second).transactions)
      if (entry.tx) txReceipts.erase(entry.tx->hash);
    uncles.erase(it->second);
    blocks.erase(it->second);
    receipts.erase(it->first);
  }
}

// The highest trip number is the length of the longest run of requests that waited on one another,
// not the number of requests. It is 0 before any call.
int FakeChain::roundTrips() const {
  int most = 0;
  for (const auto& [method, trip] : trips) most = std::max(most, trip);
  return most;
}

// Copying the block alone would still share its transaction objects with the source, so full mode
// clones them too and a hook can edit the result without changing the chain. Otherwise full
// entries are reduced to hashes; entries that are already hashes stay as they are in both modes.
BlockObjectRef copyBlock(const web3::BlockObject& blk, bool full) {
  auto out = std::make_shared<web3::BlockObject>(blk);
  for (auto& entry : out->transactions) {
    if (entry.kind != web3::TxOrHashKind::tohTx) continue;
    if (full) {
      entry.tx = std::make_shared<web3::TransactionObject>(*entry.tx);
    } else {
      entry.kind = web3::TxOrHashKind::tohHash;
      // The hash has to be read before the reset below releases the transaction.
      entry.hash = entry.tx->hash;
      entry.tx.reset();
    }
  }
  return out;
}

namespace {

// The chain and the result are taken by value, so they live in the coroutine frame across the
// pause. The result is already made when this is called, so changes to the chain during the delay
// don't show in it.
template <class T>
EngineFuture<T> answer(FakeChainRef chain, EngineResult<T> r) {
  // A request is numbered one above the highest trip answered so far. Two requests pending
  // together from the start both get 1, and one begun after either has finished gets 2. With no
  // delay there is no pause for requests to overlap in, so sequential calls count up one by one.
  const int trip = chain->answeredTrip + 1;
  chain->trips.emplace_back(chain->lastMethod, trip);
  if (chain->delayMs > 0) {
    auto pause = orvane::sleepAsync(orvane::milliseconds(chain->delayMs));
    co_await pause;
  }
  // Raised only after the pause, so requests begun meanwhile share the trip number. The max keeps
  // a slow early request from lowering the mark when it finishes after a later one.
  chain->answeredTrip = std::max(chain->answeredTrip, trip);
  co_return r;
}

// Makes a failed result, unlike the lookups that report an absent block, receipt or transaction as
// a success holding a null reference.
template <class T>
EngineResult<T> notFound(const char* what) {
  return results::err(ErrorTuple{EngineError::BackendFetchError, what, -1});
}

EngineResult<BlockObjectRef> served(FakeChain& chain, const web3::BlockObject& blk, bool full) {
  auto copy = copyBlock(blk, full);
  if (chain.onBlock) chain.onBlock(*copy);
  return ok(copy);
}

// The number of the chain's block that `id` names by number or by hash;
// none for another kind or for a block off the chain.
results::Opt<uint64_t> numberOf(const FakeChain& chain, const RtBlockIdentifier& id) {
  if (id.kind == web3::BlockIdentifierKind::bidNumber) return ok(id.number);
  if (id.kind != web3::BlockIdentifierKind::bidHash) return results::none();
  auto blk = chain.blocks.find(id.hash);
  if (blk == chain.blocks.end()) return results::none();
  const uint64_t n = web3::toU64(blk->second.number);
  auto at = chain.byNumber.find(n);
  // A block found by hash may have been replaced at its height. It counts as on the chain only if
  // byNumber still points to that same hash.
  if (at == chain.byNumber.end() || at->second != id.hash) return results::none();
  return ok(n);
}

}  // namespace

// Fixed at chain id 1 and left out of the calls counter, though it still takes a trip.
EngineFuture<UInt256> ChainBackend::eth_chainId() {
  chain->lastMethod = "eth_chainId";
  return answer<UInt256>(chain, ok(UInt256(1)));
}
EngineFuture<BlockObjectRef> ChainBackend::eth_getBlockByHash(Hash32 hash, bool full) {
  chain->calls["eth_getBlockByHash"]++;
  chain->lastMethod = "eth_getBlockByHash";
  auto it = chain->blocks.find(hash);
  if (it == chain->blocks.end()) return answer<BlockObjectRef>(chain, ok(BlockObjectRef{}));
  return answer(chain, served(*chain, it->second, full));
}
EngineFuture<BlockObjectRef> ChainBackend::eth_getBlockByNumber(RtBlockIdentifier id, bool full) {
  chain->calls["eth_getBlockByNumber"]++;
  chain->lastMethod = "eth_getBlockByNumber";
  auto it = chain->byNumber.find(id.number);
  // Only a plain number is resolved here. Other kinds of identifier, tags included, get a null
  // block as if the height were unknown.
  if (id.kind != web3::BlockIdentifierKind::bidNumber || it == chain->byNumber.end())
    return answer<BlockObjectRef>(chain, ok(BlockObjectRef{}));
  return answer(chain, served(*chain, chain->blocks.at(it->second), full));
}
EngineFuture<BlockObjectRef> ChainBackend::eth_getUncleByBlockHashAndIndex(Hash32 hash, Quantity index) {
  chain->calls["eth_getUncleByBlockHashAndIndex"]++;
  chain->lastMethod = "eth_getUncleByBlockHashAndIndex";
  if (chain->uncleError) return answer(chain, EngineResult<BlockObjectRef>(results::err(*chain->uncleError)));
  BlockObjectRef uncle;
  auto it = chain->uncles.find(hash);
  if (it != chain->uncles.end() && web3::toU64(index) < it->second.size())
    uncle = std::make_shared<web3::BlockObject>(it->second[web3::toU64(index)]);
  // The hook runs even when no uncle was found, so it must be ready for a null reference and may
  // also put an uncle in its place.
  if (chain->onUncle) chain->onUncle(web3::toU64(index), uncle);
  return answer<BlockObjectRef>(chain, ok(std::move(uncle)));
}
EngineFuture<ProofResponse> ChainBackend::eth_getProof(Address address, std::vector<Bytes32> keys,
                                                       RtBlockIdentifier id) {
  chain->calls["eth_getProof"]++;
  chain->lastMethod = "eth_getProof";
  const auto number = numberOf(*chain, id);
  // Proofs are stored by address and block number. Going through numberOf lets a request by block
  // hash find the same proof as one by number.
  auto it = number ? chain->proofs.find({address, *number}) : chain->proofs.end();
  if (it == chain->proofs.end()) return answer(chain, notFound<ProofResponse>("no proof recorded"));
  ProofResponse p = it->second;
  p.storageProof.clear();
  // Rebuilds the storage proofs in the order of the requested keys. With slots 1, 2 and 3
  // recorded, asking for 3 and 1 returns 3, then 1; a repeated key is repeated, and a slot that
  // was not recorded is left out, so the reply can be shorter than the request.
  for (const auto& k : keys) {
    const UInt256 slot = uint256::fromBytesBE<256>(k.span());
    for (const auto& sp : it->second.storageProof)
      if (sp.key == slot) {
        p.storageProof.push_back(sp);
        break;
      }
  }
  if (chain->onProof) chain->onProof(p);
  return answer(chain, EngineResult<ProofResponse>(ok(std::move(p))));
}
EngineFuture<AccessListResult> ChainBackend::eth_createAccessList(TransactionArgs, RtBlockIdentifier) {
  chain->calls["eth_createAccessList"]++;
  chain->lastMethod = "eth_createAccessList";
  if (chain->accessLists.empty()) return answer(chain, notFound<AccessListResult>("no access list recorded"));
  AccessListResult r = chain->accessLists.front();
  // Recorded lists are used up in order, but the last one stays and is served again: with A and B
  // recorded, the calls get A, B, B and so on.
  if (chain->accessLists.size() > 1) chain->accessLists.erase(chain->accessLists.begin());
  return answer(chain, EngineResult<AccessListResult>(ok(std::move(r))));
}
EngineFuture<Bytes> ChainBackend::eth_getCode(Address address, RtBlockIdentifier) {
  chain->calls["eth_getCode"]++;
  chain->lastMethod = "eth_getCode";
  // An address without recorded code is answered with empty code rather than an error, and the
  // block asked for plays no part.
  Bytes code;
  if (auto it = chain->code.find(address); it != chain->code.end()) code = it->second;
  if (chain->onCode) chain->onCode(code);
  return answer(chain, EngineResult<Bytes>(ok(std::move(code))));
}
EngineFuture<ReceiptList> ChainBackend::eth_getBlockReceipts(RtBlockIdentifier id) {
  chain->calls["eth_getBlockReceipts"]++;
  chain->lastMethod = "eth_getBlockReceipts";
  const auto number = numberOf(*chain, id);
  auto it = number ? chain->receipts.find(*number) : chain->receipts.end();
  // An unknown block succeeds with none, which callers can tell apart from a recorded block whose
  // receipt list is empty. The hook sees only the latter kind of answer.
  if (it == chain->receipts.end()) return answer(chain, EngineResult<ReceiptList>(ok(ReceiptList(results::none()))));
  std::vector<ReceiptObjectRef> list;
  for (const auto& rx : it->second) list.push_back(std::make_shared<web3::ReceiptObject>(rx));
  if (chain->onReceipts) chain->onReceipts(list);
  return answer(chain, EngineResult<ReceiptList>(ok(ReceiptList(ok(std::move(list))))));
}
EngineFuture<ReceiptObjectRef> ChainBackend::eth_getTransactionReceipt(Hash32 txHash) {
  chain->calls["eth_getTransactionReceipt"]++;
  chain->lastMethod = "eth_getTransactionReceipt";
  auto it = chain->txReceipts.find(txHash);
  if (it == chain->txReceipts.end()) return answer(chain, EngineResult<ReceiptObjectRef>(ok(ReceiptObjectRef{})));
  return answer(chain, EngineResult<ReceiptObjectRef>(ok(std::make_shared<web3::ReceiptObject>(it->second))));
}
EngineFuture<TransactionObjectRef> ChainBackend::eth_getTransactionByHash(Hash32 txHash) {
  chain->calls["eth_getTransactionByHash"]++;
  chain->lastMethod = "eth_getTransactionByHash";
  auto it = chain->txs.find(txHash);
  if (it == chain->txs.end()) return answer(chain, EngineResult<TransactionObjectRef>(ok(TransactionObjectRef{})));
  return answer(chain, EngineResult<TransactionObjectRef>(ok(std::make_shared<web3::TransactionObject>(it->second))));
}
EngineFuture<std::vector<LogObject>> ChainBackend::eth_getLogs(FilterOptions) {
  chain->calls["eth_getLogs"]++;
  chain->lastMethod = "eth_getLogs";
  // The filter is not applied: all recorded logs are returned, and a test that wants fewer or
  // different ones changes the copy in onLogs.
  std::vector<LogObject> logs = chain->logs;
  if (chain->onLogs) chain->onLogs(logs);
  return answer(chain, EngineResult<std::vector<LogObject>>(ok(std::move(logs))));
}
EngineFuture<FeeHistoryResult> ChainBackend::eth_feeHistory(Quantity count, RtBlockIdentifier newest,
                                                            std::vector<double> percentiles) {
  chain->calls["eth_feeHistory"]++;
  chain->lastMethod = "eth_feeHistory";
  // Any identifier that is not a plain number is taken as the chain's tip.
  const uint64_t last = newest.kind == web3::BlockIdentifierKind::bidNumber ? newest.number : chain->tip();
  if (!chain->byNumber.contains(last)) {
    ErrorTuple e{EngineError::BackendDecodingError, "header not found"};
    e.setRpcError(ok(RpcErrorObject{-32000, "header not found", ""}));
    return answer(chain, EngineResult<FeeHistoryResult>(results::err(std::move(e))));
  }
  uint64_t oldest = last;
  // Steps back while older blocks are held, and treats a count of 0 as 1. With blocks 8 to 10,
  // newest 10 and count 4, it reaches 8 and stops because 7 is missing, so three blocks are
  // reported instead of four.
  for (uint64_t left = std::max<uint64_t>(web3::toU64(count), 1); left > 1 && oldest > 0; --left) {
    if (!chain->byNumber.contains(oldest - 1)) break;
    --oldest;
  }
  FeeHistoryResult r;
  r.oldestBlock = Quantity{oldest};
  const auto baseFee = [&](uint64_t n) {
    auto at = chain->byNumber.find(n);
    // One arm is a temporary, so the conditional yields a copy whose life this reference extends
    // to the end of the lambda. A missing block or an unset fee then gives zero.
    const auto& fee =
        at == chain->byNumber.end() ? results::Opt<UInt256>() : chain->blocks.at(at->second).baseFeePerGas;
    return fee ? *fee : UInt256{};
  };
  for (uint64_t n = oldest; n <= last; ++n) {
    const auto& b = chain->block(n);
    r.baseFeePerGas.push_back(baseFee(n));
    r.gasUsedRatio.push_back(double(web3::toU64(b.gasUsed)) / double(web3::toU64(b.gasLimit)));
    r.baseFeePerBlobGas.emplace_back();
    r.blobGasUsedRatio.push_back(0);
  }
  // Base fees run one entry past the range, for the block after the newest: blocks 8 to 10 give
  // four fees but three gas ratios. The extra fee is zero when the chain doesn't hold that next
  // block.
  r.baseFeePerGas.push_back(baseFee(last + 1));
  r.baseFeePerBlobGas.emplace_back();
  // Rewards are present only if percentiles were asked for, as one row per block with one default
  // entry per percentile.
  if (!percentiles.empty())
    r.reward = ok(std::vector<web3::FeeHistoryReward>(last + 1 - oldest, web3::FeeHistoryReward(percentiles.size())));
  if (chain->onFeeHistory) chain->onFeeHistory(r);
  return answer(chain, EngineResult<FeeHistoryResult>(ok(std::move(r))));
}
EngineFuture<Hash32> ChainBackend::eth_sendRawTransaction(Bytes) {
  return answer(chain, notFound<Hash32>("not served"));
}

ExecutionApiBackendRef makeBackend(FakeChainRef chain) { return std::make_shared<ChainBackend>(std::move(chain)); }

// Fields are set by transaction type, so those a type lacks keep their defaults. An EIP-1559
// transaction gets its type, chain id, access list and both fee caps, but no blob or authorization
// fields; a legacy one gets none of these. The sender and the block position are not filled in.
web3::TransactionObject toTransactionObject(const eth::Transaction& tx) {
  web3::TransactionObject o;
  o.hash = eth::computeRlpHash(tx).value();
  o.nonce = static_cast<Quantity>(tx.nonce);
  o.to = tx.to;
  o.value = tx.value;
  o.gasPrice = tx.gasPrice;
  o.gas = static_cast<Quantity>(tx.gasLimit);
  o.input = tx.payload;
  o.v = static_cast<Quantity>(tx.V);
  o.r = tx.R;
  o.s = tx.S;
  if (tx.txType != eth::TxType::TxLegacy) {
    o.type = ok(static_cast<Quantity>(static_cast<uint8_t>(tx.txType)));
    o.chainId = ok(tx.chainId);
    o.accessList = ok(tx.accessList);
  }
  // Relies on the order of the TxType values: EIP-1559 and the later types share these two fee
  // caps.
  if (tx.txType >= eth::TxType::TxEip1559) {
    o.maxFeePerGas = ok(tx.maxFeePerGas);
    o.maxPriorityFeePerGas = ok(tx.maxPriorityFeePerGas);
  }
  if (tx.txType == eth::TxType::TxEip4844) {
    o.maxFeePerBlobGas = ok(tx.maxFeePerBlobGas);
    o.blobVersionedHashes = ok(web3::Hash32List(tx.versionedHashes.begin(), tx.versionedHashes.end()));
  }
  if (tx.txType == eth::TxType::TxEip7702) o.authorizationList = ok(tx.authorizationList);
  return o;
}

// Leaves the hash, transactions, uncles and withdrawals alone, so callers may set those before or
// after. The two blob gas fields are tested first because their values are converted, while the
// other optional fields are copied as they are.
void fillHeaderFields(web3::BlockObject& b, const eth::Header& h) {
  b.number = static_cast<Quantity>(h.number);
  b.parentHash = h.parentHash;
  b.sha3Uncles = h.ommersHash;
  b.logsBloom = h.logsBloom;
  b.transactionsRoot = h.transactionsRoot;
  b.stateRoot = h.stateRoot;
  b.receiptsRoot = h.receiptsRoot;
  b.miner = h.coinbase;
  b.difficulty = h.difficulty;
  b.extraData.data = h.extraData;
  b.gasLimit = static_cast<Quantity>(h.gasLimit);
  b.gasUsed = static_cast<Quantity>(h.gasUsed);
  b.timestamp = static_cast<Quantity>(h.timestamp);
  b.nonce = ok(h.nonce);
  b.mixHash = h.mixHash;
  b.baseFeePerGas = h.baseFeePerGas;
  b.withdrawalsRoot = h.withdrawalsRoot;
  if (h.blobGasUsed) b.blobGasUsed = ok(static_cast<Quantity>(*h.blobGasUsed));
  if (h.excessBlobGas) b.excessBlobGas = ok(static_cast<Quantity>(*h.excessBlobGas));
  b.parentBeaconBlockRoot = h.parentBeaconBlockRoot;
  b.requestsHash = h.requestsHash;
  b.blockAccessListHash = h.blockAccessListHash;
  b.slotNumber = h.slotNumber;
}

web3::BlockObject toBlockObject(const eth::Header& h) {
  web3::BlockObject b;
  fillHeaderFields(b, h);
  // As servers answer a header that commits to withdrawals: with its list.
  if (h.withdrawalsRoot) b.withdrawals = ok(std::vector<eth::Withdrawal>{});
  b.hash = eth::computeRlpHash(h).value();
  return b;
}

// Reads blocks stored one after another with no list around them. Within a block, items 0 to 3 are
// the header, transactions, uncles and withdrawals, and further items are ignored. A header or
// transaction that fails to decode ends the load through value().
std::vector<ChainBlock> loadChainRlp(const std::string& path) {
  const std::string raw = readFile(path);
  // A view, not a copy: raw must stay alive until the loop is done.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  std::vector<ChainBlock> out;
  eth::Rlp top(bytes);
  top.position = 0;
  while (top.hasData()) {
    eth::Rlp blk(top.rawItem());
    blk.position = 0;
    size_t i = 0;
    eth::Header h;
    ChainBlock chained;
    chained.rlpLength = top.rawItem().size();
    web3::BlockObject& b = chained.block;
    for (eth::Rlp item : blk.items()) {
      item.position = 0;
      if (i == 0) {
        h = eth::decodeHeader(item.rawItem()).value();
        // Hashing the header bytes as they stand in the file keeps the block hash independent of
        // how the decoded header would be encoded again.
        b.hash = eth::keccak256(item.rawItem());
      } else if (i == 1) {
        for (eth::Rlp txItem : item.items()) {
          txItem.position = 0;
          // A legacy transaction is itself an RLP list, so its raw bytes are the envelope. A typed
          // one is wrapped in a byte string, whose content, the type byte and payload, is what the
          // decoder needs.
          const std::vector<uint8_t> envelope =
              txItem.isList() ? std::vector<uint8_t>(txItem.rawItem().begin(), txItem.rawItem().end())
                              : txItem.readBytes();
          auto tx = eth::decodeTransaction(envelope).value();
          web3::TxOrHash entry;
          entry.kind = web3::TxOrHashKind::tohTx;
          entry.tx = std::make_shared<web3::TransactionObject>(toTransactionObject(tx));
          b.transactions.push_back(std::move(entry));
        }
      } else if (i == 2) {
        for (eth::Rlp uncle : item.items()) {
          uncle.position = 0;
          const eth::Header u = eth::decodeHeader(uncle.rawItem()).value();
          web3::BlockObject ub = toBlockObject(u);
          // Replaces the hash that toBlockObject got by encoding the header again with one over
          // the file's own bytes.
          ub.hash = eth::keccak256(uncle.rawItem());
          b.uncles.push_back(ub.hash);
          chained.uncles.push_back(std::move(ub));
          chained.uncleRlp.emplace_back(uncle.rawItem().begin(), uncle.rawItem().end());
        }
      } else if (i == 3) {
        std::vector<eth::Withdrawal> ws;
        for (eth::Rlp w : item.items()) {
          w.position = 0;
          // The reads below advance through the list, so their order must match the encoding:
          // index, validator index, address, amount.
          eth::Rlp fields = w;
          fields.enterList();
          eth::Withdrawal wd;
          wd.index = fields.readUint64();
          wd.validatorIndex = fields.readUint64();
          auto addr = fields.readBytes();
          std::copy(addr.begin(), addr.end(), wd.address.data.begin());
          wd.amount = fields.readUint64();
          ws.push_back(wd);
        }
        // Set only when the block has a fourth item, so a block without withdrawals support stays
        // distinct from one with an empty list.
        b.withdrawals = ok(std::move(ws));
      }
      ++i;
    }
    // Safe to run after the items, since it doesn't overwrite the hash and lists gathered above.
    fillHeaderFields(b, h);
    out.push_back(std::move(chained));
    // Moves to the next block. Without this step the loop would read the same one forever.
    top.skipElem();
  }
  return out;
}

}  // namespace engine_test
