#include "verified_proxy/engine/receipts.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "eth/trie/ordered_trie.hpp"
#include "execution_chain/common/common.hpp"
#include "execution_chain/evm/message.hpp"
#include "execution_chain/rpc/async_evm.hpp"
#include "orvane/combinators.hpp"
#include "results/try.hpp"
#include "verified_proxy/engine/asked_ahead.hpp"
#include "verified_proxy/engine/blocks.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"
#include "verified_proxy/engine/fees.hpp"
#include "verified_proxy/engine/transactions.hpp"

namespace verified_proxy {

using results::err;
using results::ok;
using results::Opt;
using web3::BlockIdentifierKind;
using web3::SingleOrListKind;

namespace {
ErrorTuple invalidLog() { return verificationError("one of the returned logs is invalid"); }

// A log range refused as execution servers refuse it; the data says why
// here.
ErrorTuple reversedRange(uint64_t from, uint64_t to) {
  return errorAnswered(
      EngineError::FrontendError,
      "the range starts at block " + std::to_string(from) + ", after its last block " + std::to_string(to),
      kInvalidParamsCode, "invalid block range params");
}

ErrorTuple rangePastHead(std::string_view bound, uint64_t number, uint64_t head) {
  return errorAnswered(EngineError::UnavailableDataError,
                       std::string(bound) + " " + std::to_string(number) +
                           " is newer than the latest verified block, " + std::to_string(head),
                       kInvalidParamsCode, "block range extends beyond current head block");
}
}  // namespace

EngineResult<void> checkFilterRange(const FilterOptions& filter) {
  if (filter.blockHash && (filter.fromBlock || filter.toBlock))
    return err(errorAnswered(
        EngineError::FrontendError, "a log filter names a block hash or a range, not both", kInvalidParamsCode,
        "invalid argument 0: cannot specify both BlockHash and FromBlock/ToBlock, choose one or the other"));
  if (isBlockNumber(filter.fromBlock) && isBlockNumber(filter.toBlock) &&
      filter.fromBlock->number > filter.toBlock->number)
    return err(reversedRange(filter.fromBlock->number, filter.toBlock->number));
  return ok();
}

std::vector<eth::Log> toLogs(std::span<const LogObject> logs) {
  std::vector<eth::Log> out;
  out.reserve(logs.size());
  for (const auto& l : logs) out.push_back(eth::Log{l.address, l.topics, l.data});
  return out;
}

namespace {

// A receipt as its block's receipts root covers it, from a receipt object
// or from what was read of one (web3::ReceiptContent); the logs are `logs`.
template <class R>
EngineResult<eth::Receipt> rebuiltReceipt(const R& rx, Deposits deposits, std::vector<eth::Log> logs) {
  eth::Receipt r;
  const uint64_t type = rx.type ? web3::toU64(*rx.type) : 0;
  const bool deposit = type == static_cast<uint64_t>(eth::TxType::TxDeposit) && deposits == Deposits::Accepted;
  if (!deposit && (type > 6 || !eth::isEncodableType(static_cast<eth::TxType>(type))))
    return err(verificationError("receipt of unknown or unencodable type " + std::to_string(type)));
  r.receiptType = static_cast<eth::TxType>(type);
  if (deposit) {
    if (rx.depositNonce) r.depositNonce = ok(web3::toU64(*rx.depositNonce));
    if (rx.depositReceiptVersion) r.depositReceiptVersion = ok(web3::toU64(*rx.depositReceiptVersion));
  }
  r.isHash = !rx.status;
  r.status = rx.status && web3::toU64(*rx.status) == 1;
  if (r.isHash) {
    if (!rx.root) return err(verificationError("a receipt carries neither a status nor a state root"));
    r.hash = *rx.root;
  }
  r.cumulativeGasUsed = web3::toU64(rx.cumulativeGasUsed);
  r.logsBloom = rx.logsBloom;
  r.logs = std::move(logs);
  return ok(std::move(r));
}

}  // namespace

EngineResult<eth::Receipt> toReceipt(const web3::ReceiptObject& rx, Deposits deposits) {
  return rebuiltReceipt(rx, deposits, toLogs(rx.logs));
}

EngineResult<std::vector<eth::Receipt>> toReceipts(std::span<const ReceiptObjectRef> rxs, Deposits deposits) {
  std::vector<eth::Receipt> out;
  out.reserve(rxs.size());
  for (const auto& rx : rxs) {
    if (!rx) return err(verificationError("a receipt of the block is null"));
    auto r = toReceipt(*rx, deposits);
    SVP_TRY(r);
    out.push_back(std::move(*r));
  }
  return ok(std::move(out));
}

EngineResult<std::vector<eth::Receipt>> toReceipts(std::span<Opt<web3::ReceiptContent>> rxs, Deposits deposits) {
  std::vector<eth::Receipt> out;
  out.reserve(rxs.size());
  for (auto& rx : rxs) {
    if (!rx) return err(verificationError("a receipt of the block is null"));
    auto r = rebuiltReceipt(*rx, deposits, std::move(rx->logs));
    SVP_TRY(r);
    out.push_back(std::move(*r));
  }
  return ok(std::move(out));
}

template <class T>
LogMatcher::Admits<T>::Admits(const web3::SingleOrList<T>& filter) {
  switch (filter.kind) {
    case SingleOrListKind::slkNull: return;
    case SingleOrListKind::slkSingle: values.push_back(filter.single); return;
    case SingleOrListKind::slkList:
      values = filter.list;
      std::sort(values.begin(), values.end());
      values.erase(std::unique(values.begin(), values.end()), values.end());
      return;
  }
}

template <class T>
bool LogMatcher::Admits<T>::operator()(const T& value) const {
  return values.empty() || std::binary_search(values.begin(), values.end(), value);
}

LogMatcher::LogMatcher(const web3::AddressOrList& addresses, std::span<const web3::TopicOrList> topics)
    : addresses_(addresses) {
  topics_.reserve(topics.size());
  for (const auto& t : topics) topics_.emplace_back(t);
}

bool LogMatcher::matchesTopics(std::span<const Bytes32> logTopics) const {
  if (topics_.size() > logTopics.size()) return false;
  for (size_t i = 0; i < topics_.size(); ++i)
    if (!topics_[i](logTopics[i])) return false;
  return true;
}

bool LogMatcher::matches(const Address& address, std::span<const Bytes32> logTopics) const {
  return addresses_(address) && matchesTopics(logTopics);
}

bool matchTopics(std::span<const Bytes32> logTopics, std::span<const web3::TopicOrList> topics) {
  return LogMatcher({}, topics).matchesTopics(logTopics);
}

bool match(const eth::Log& log, const web3::AddressOrList& addresses, std::span<const web3::TopicOrList> topics) {
  return LogMatcher(addresses, topics).matches(log);
}

namespace {
// The bits of each value a position admits; none for a position that
// admits anything.
template <class T>
void addPosition(std::vector<std::vector<eth::BloomBits>>& positions, const web3::SingleOrList<T>& filter) {
  switch (filter.kind) {
    case SingleOrListKind::slkNull: return;
    case SingleOrListKind::slkSingle: positions.push_back({eth::bloomBits(filter.single.data)}); return;
    case SingleOrListKind::slkList: {
      if (filter.list.empty()) return;
      std::vector<eth::BloomBits> any;
      any.reserve(filter.list.size());
      for (const T& v : filter.list) any.push_back(eth::bloomBits(v.data));
      positions.push_back(std::move(any));
      return;
    }
  }
}
}  // namespace

BloomQuery::BloomQuery(const FilterOptions& filter) {
  addPosition(positions_, filter.address);
  for (const auto& topic : filter.topics) addPosition(positions_, topic);
}

bool BloomQuery::mayMatch(const eth::Bloom& bloom) const {
  for (const auto& any : positions_)
    if (std::none_of(any.begin(), any.end(), [&](const eth::BloomBits& b) { return eth::bloomHasBits(bloom, b); }))
      return false;
  return true;
}

namespace {

// A backend's receipts of a block, once they rebuilt the block's receipts
// root (RootedReceipts), with the backend's index.
struct FetchedReceipts {
  ReceiptObjects list;
  int64_t idx = -1;
};

// Once the root holds, each receipt tells its transaction's outcome as the
// root covers it: a status of exactly 0x0 or 0x1 (any other value rebuilds
// as a failure, and a wallet that refuses only 0 would read "0x2" as
// success), or, before statuses, the state root alone.
void answerOutcomes(ReceiptObjects& list, std::span<const eth::Receipt> rebuilt) {
  for (size_t i = 0; i < list.size(); ++i) {
    // A deposit's nonce is covered only together with the receipt version.
    const bool depositTail = eth::tx_rlp::depositReceiptTail(rebuilt[i]);
    list[i]->depositNonce = depositTail ? Opt<Quantity>(ok(Quantity{*rebuilt[i].depositNonce})) : Opt<Quantity>();
    list[i]->depositReceiptVersion =
        depositTail ? Opt<Quantity>(ok(Quantity{*rebuilt[i].depositReceiptVersion})) : Opt<Quantity>();
    if (rebuilt[i].isHash) continue;
    list[i]->status = ok(Quantity{rebuilt[i].status ? 1U : 0U});
    list[i]->root = results::none();
  }
}

// The receipts of `list` (a server's, `idx`) rebuilt as the root covers
// them, once they rebuild `receiptsRoot`.
template <class List>
EngineResult<std::vector<eth::Receipt>> rootedReceipts(List& list, const Hash32& receiptsRoot, int64_t idx,
                                                       Deposits deposits) {
  auto receipts = checkBackendResult(toReceipts(list, deposits), idx);
  SVP_TRY(receipts);
  auto root = eth::orderedTrieRoot(std::span<const eth::Receipt>(*receipts));
  if (!root || *root != receiptsRoot)
    return err(verificationError("downloaded receipts do not evaluate to the receipts root of the block", idx));
  return receipts;
}

EngineResult<void> checkReceiptsRoot(ReceiptObjects& list, const Hash32& receiptsRoot, int64_t idx, Deposits deposits) {
  auto receipts = rootedReceipts(list, receiptsRoot, idx, deposits);
  SVP_TRY(receipts);
  answerOutcomes(list, *receipts);
  return ok();
}

ErrorTuple receiptsUnavailable(int64_t idx) {
  return ErrorTuple{EngineError::UnavailableDataError, "error downloading the receipts", idx};
}

// The call step's check of a block's receipts: a server without them does
// not answer for one that has them (the step asks the next), and receipts
// that do not rebuild the receipts root of the block's verified header are
// a wrong answer, asked again of another server.
struct RootedReceipts {
  Hash32 receiptsRoot;
  Deposits deposits;
  EngineResult<ReceiptObjects> operator()(Attributed<ReceiptList>& got) const {
    if (!got.value) return err(receiptsUnavailable(got.backendIdx));
    if (auto rooted = checkReceiptsRoot(*got.value, receiptsRoot, got.backendIdx, deposits); !rooted)
      return err(rooted.error());
    return ok(std::move(*got.value));
  }
};

// The receipts of the block `blockTag` names, whose verified header has
// `receiptsRoot`.
EngineFuture<FetchedReceipts> fetchReceipts(EngineRef engine, RtBlockIdentifier blockTag, Hash32 receiptsRoot) {
  co_await orvane::raises<orvane::CancelledError>();
  const RootedReceipts check{receiptsRoot, depositsOf(*engine)};
  auto calling = callVerified(
      engine, BackendCapability::GetBlockReceipts,
      [=](ExecutionApiBackend& b) { return b.eth_getBlockReceipts(blockTag); }, check);
  auto list = co_await calling;
  SVP_CO_TRY(list);
  co_return ok(FetchedReceipts{std::move(list->value), list->backendIdx});
}

}  // namespace

EngineFuture<ReceiptObjects> getReceipts(EngineRef engine, Header header, RtBlockIdentifier blockTag) {
  co_await orvane::raises<orvane::CancelledError>();
  auto fetched = co_await fetchReceipts(engine, std::move(blockTag), header.receiptsRoot);
  SVP_CO_TRY(fetched);
  co_return ok(std::move(fetched->list));
}

EngineFuture<ReceiptObjects> getReceipts(EngineRef engine, RtBlockIdentifier blockTag) {
  co_await orvane::raises<orvane::CancelledError>();
  auto header = co_await getVerifiedHeader(engine, blockTag, results::none());
  SVP_CO_TRY(header);
  co_return co_await getReceipts(engine, *header, web3::blockId(header->number));
}

EngineFuture<ReceiptObjects> getReceipts(EngineRef engine, Hash32 blockHash) {
  co_await orvane::raises<orvane::CancelledError>();
  RtBlockIdentifier id;
  id.kind = BlockIdentifierKind::bidHash;
  id.hash = blockHash;
  auto header = co_await getVerifiedHeader(engine, id, results::none());
  SVP_CO_TRY(header);
  co_return co_await getReceipts(engine, *header, web3::blockId(header->number));
}

namespace {

// The blob base fee of a block under the chain's fork rules; none before
// blobs or on a chain without a known fork schedule.
Opt<UInt256> blobGasPriceOf(const RpcVerificationEngine& engine, const Header& header) {
  if (!header.excessBlobGas || !engine.evm || !engine.evm->com) return results::none();
  const auto& com = *engine.evm->com;
  const auto fork = com.toHardFork({header.number, ok(header.timestamp), results::none()});
  return ok(execution_chain::getBlobBaseFee(*header.excessBlobGas, com, fork));
}

constexpr uint64_t kGasPerBlob = 1 << 17;

// The contract a creation made: at the sender's nonce, which for a deposit
// only its receipt holds (and its root covers only with the receipt
// version); without it none is named.
Opt<Address> createdAddress(const web3::TransactionObject& tx, const web3::ReceiptObject& rx) {
  if (tx.type && web3::toU64(*tx.type) == static_cast<uint64_t>(eth::TxType::TxDeposit)) {
    if (!rx.depositNonce) return results::none();
    return ok(execution_chain::message::contractAddress(tx.from, web3::toU64(*rx.depositNonce)));
  }
  return ok(execution_chain::message::contractAddress(tx.from, web3::toU64(tx.nonce)));
}

// Sets every field of a block's receipts that its receipts root does not
// cover from the verified block: the transaction each receipt belongs to
// (by position), its sender, recipient, created contract, type and price,
// the gas it used (from the cumulative gas of the receipt before), and in
// each log its block, transaction and position across the block.
EngineResult<void> bindReceipts(const RpcVerificationEngine& engine, const Header& header, const web3::BlockObject& blk,
                                ReceiptObjects& rxs) {
  if (rxs.size() != blk.transactions.size())
    return err(verificationError("the block's receipts do not match its transactions"));
  const Opt<UInt256> blobGasPrice = blobGasPriceOf(engine, header);
  uint64_t previousGas = 0;
  uint64_t logIndex = 0;
  for (size_t i = 0; i < rxs.size(); ++i) {
    web3::ReceiptObject& rx = *rxs[i];
    const web3::TransactionObject& tx = *blk.transactions[i].tx;
    const uint64_t type = web3::toU64(*tx.type);
    if ((rx.type ? web3::toU64(*rx.type) : 0) != type)
      return err(verificationError("a receipt's type differs from its transaction's"));
    const uint64_t cumulative = web3::toU64(rx.cumulativeGasUsed);
    if (cumulative < previousGas) return err(verificationError("the cumulative gas of the block's receipts goes down"));
    rx.gasUsed = Quantity{cumulative - previousGas};
    previousGas = cumulative;
    rx.transactionHash = tx.hash;
    rx.transactionIndex = Quantity{i};
    rx.blockHash = blk.hash;
    rx.blockNumber = blk.number;
    rx.from = tx.from;
    rx.to = tx.to;
    rx.contractAddress = tx.to ? Opt<Address>(results::none()) : createdAddress(tx, rx);
    rx.type = tx.type;
    rx.effectiveGasPrice = tx.gasPrice;
    const bool blobs = type == static_cast<uint64_t>(eth::TxType::TxEip4844);
    rx.blobGasUsed = blobs ? Opt<Quantity>(ok(Quantity{tx.blobVersionedHashes->size() * kGasPerBlob}))
                           : Opt<Quantity>(results::none());
    // Some servers give every receipt of a blob-carrying block its blob
    // price; the value is the block's either way.
    rx.blobGasPrice = (blobs || rx.blobGasPrice) ? blobGasPrice : Opt<UInt256>(results::none());
    rx.payer = results::none();
    rx.frameReceipts = results::none();
    for (LogObject& lg : rx.logs) {
      lg.removed = false;
      lg.logIndex = ok(Quantity{logIndex++});
      lg.transactionIndex = ok(Quantity{i});
      lg.transactionHash = ok(tx.hash);
      lg.blockHash = ok(blk.hash);
      lg.blockNumber = ok(blk.number);
      lg.blockTimestamp = ok(blk.timestamp);
    }
  }
  return bindL1Fees(engine, header, blk, rxs);
}

// A deposit transaction's nonce and receipt version are its receipt's.
void bindDepositNonces(web3::BlockObject& blk, const ReceiptObjects& rxs) {
  for (size_t i = 0; i < blk.transactions.size() && i < rxs.size(); ++i) {
    const TransactionObjectRef& tx = blk.transactions[i].tx;
    if (!tx || !tx->type || web3::toU64(*tx->type) != static_cast<uint64_t>(eth::TxType::TxDeposit)) continue;
    if (!rxs[i]->depositNonce || !rxs[i]->depositReceiptVersion) continue;
    tx->nonce = *rxs[i]->depositNonce;
    tx->depositReceiptVersion = rxs[i]->depositReceiptVersion;
  }
}

}  // namespace

namespace {

// Whether a block fetched with its receipts is kept: while the header store
// holds its header on the light client's chain (see cacheBlock), or because
// the caller proved it there (a walk down from such a header).
enum class Keep : uint8_t { IfOnChain, Proved };

// The receipts `received` of the verified block `blk` (whose header hashes
// to `hash`), which rebuilt its receipts root, bound to the block and kept
// with it as `keep` says.
EngineResult<BlockReceipts> bindBlockReceipts(RpcVerificationEngine& engine, const Hash32& hash,
                                              const BlockObjectRef& blk, FetchedReceipts received, Keep keep) {
  const Header header = convHeader(*blk);
  auto rxs = std::make_shared<ReceiptObjects>(std::move(received.list));
  // Receipts that passed their root disagree with the verified block only
  // if the header is inconsistent: no backend is to blame.
  if (auto bound = bindReceipts(engine, header, *blk, *rxs); !bound) return err(bound.error());
  bindDepositNonces(*blk, *rxs);
  VerifiedBlockCache& kept = engine.verifiedBlocks;
  if (keep == Keep::Proved) kept.putBlock(blk);
  if (keep == Keep::Proved || cacheBlock(engine, blk)) kept.putReceipts(hash, rxs);
  return ok(BlockReceipts{blk, std::move(rxs)});
}

// The verified block `header` (whose hash is `hash`) and its bound
// receipts, asked for by `at`: from the engine's verified blocks, or the
// block and its receipts downloaded side by side, the receipts checked in
// their call step against the header's receipts root, and kept with the
// block as `keep` says. Receipts that fail their root are never kept.
EngineFuture<BlockReceipts> blockAndReceipts(EngineRef engine, Hash32 receiptsRoot, Hash32 hash, RtBlockIdentifier at,
                                             Keep keep, HeaderTrust trust = HeaderTrust::None) {
  co_await orvane::raises<orvane::CancelledError>();
  VerifiedBlockCache& kept = engine->verifiedBlocks;
  Opt<BlockObjectRef> blk = kept.block(hash);
  if (blk) {
    if (auto rxs = kept.receipts(hash)) co_return ok(BlockReceipts{*blk, *rxs});
  }
  auto receiptsFetch = fetchReceipts(engine, std::move(at), receiptsRoot);
  if (!blk) {
    auto blockFetch = getTrustedBlock(engine, hash, trust, true);
    co_await orvane::allFutures(blockFetch, receiptsFetch);
    if (!blockFetch.completed())
      co_return err(ErrorTuple{EngineError::BackendFetchError, "block download failed or cancelled", -1});
    auto fetched = blockFetch.value();
    SVP_CO_TRY(fetched);
    blk = ok(*fetched);
  }
  auto received = co_await receiptsFetch;
  SVP_CO_TRY(received);
  co_return bindBlockReceipts(*engine, hash, *blk, std::move(*received), keep);
}

// The logs of a verified block: those of its kept receipts, or those a log
// query kept of it.
struct LoggedBlock {
  ReceiptObjectsRef receipts;
  BlockLogsRef logs;
};

Opt<LoggedBlock> keptLogsOf(VerifiedBlockCache& kept, const Hash32& hash) {
  if (auto rxs = kept.receipts(hash)) return ok(LoggedBlock{*rxs, nullptr});
  if (auto logs = kept.logs(hash)) return ok(LoggedBlock{nullptr, *logs});
  return results::none();
}

// The logs of `receipts` (rebuilt as the receipts root of `header`, the
// header of block `hash`, covers them; their logs are moved out) bound to
// the block: each to the transaction of its receipt, whose hash `txHashes`
// gives by position, and to its position across the block.
EngineResult<BlockLogsRef> bindLogs(const Header& header, const Hash32& hash, std::span<const Hash32> txHashes,
                                    std::vector<eth::Receipt>& receipts) {
  if (receipts.size() != txHashes.size())
    return err(verificationError("the block's receipts do not match its transactions"));
  size_t count = 0;
  for (const auto& rx : receipts) count += rx.logs.size();
  auto logs = std::make_shared<BlockLogs>();
  logs->reserve(count);
  for (size_t i = 0; i < receipts.size(); ++i) {
    for (eth::Log& log : receipts[i].logs) {
      LogObject& lg = logs->emplace_back();
      lg.logIndex = ok(Quantity{logs->size() - 1});
      lg.transactionIndex = ok(Quantity{i});
      lg.transactionHash = ok(txHashes[i]);
      lg.blockHash = ok(hash);
      lg.blockNumber = ok(Quantity{header.number});
      lg.blockTimestamp = ok(Quantity{header.timestamp});
      lg.address = log.address;
      lg.data = std::move(log.data);
      lg.topics = std::move(log.topics);
    }
  }
  return ok(BlockLogsRef(std::move(logs)));
}

// The call step's check of the receipts of several blocks asked in one
// call: each block's as RootedReceipts checks them, against the receipts
// root of its own verified header (`roots`, in the order asked).
struct RootedReceiptLists {
  std::vector<Hash32> roots;
  Deposits deposits;
  EngineResult<std::vector<ReceiptObjects>> operator()(Attributed<std::vector<ReceiptList>>& got) const {
    std::vector<ReceiptObjects> out;
    out.reserve(roots.size());
    for (size_t k = 0; k < roots.size(); ++k) {
      Attributed<ReceiptList> one{k < got.value.size() ? std::move(got.value[k]) : ReceiptList{}, got.backendIdx};
      auto rooted = RootedReceipts{roots[k], deposits}(one);
      SVP_TRY(rooted);
      out.push_back(std::move(*rooted));
    }
    return ok(std::move(out));
  }
};

// The same check of receipts read for what the roots cover: each block's
// receipts rebuilt as its root covers them.
struct RootedReceiptContents {
  std::vector<Hash32> roots;
  Deposits deposits;
  EngineResult<std::vector<std::vector<eth::Receipt>>> operator()(
      Attributed<std::vector<ReceiptContentList>>& got) const {
    std::vector<std::vector<eth::Receipt>> out;
    out.reserve(roots.size());
    for (size_t k = 0; k < roots.size(); ++k) {
      if (k >= got.value.size() || !got.value[k]) return err(receiptsUnavailable(got.backendIdx));
      auto rooted = rootedReceipts(got.value[k].value(), roots[k], got.backendIdx, deposits);
      SVP_TRY(rooted);
      out.push_back(std::move(*rooted));
    }
    return ok(std::move(out));
  }
};

// The call step's check of full blocks asked for by hash in one call, for
// the hashes of their transactions (rootedTxHashes): each block's
// transactions rebuild the transactions root of its own verified header
// (`roots`, in the order asked). A server without one of the blocks lacks
// it, and the next server is asked.
struct RootedTxHashLists {
  const RpcVerificationEngine* engine;  // alive while the step runs
  std::vector<Hash32> roots;
  EngineResult<std::vector<std::vector<Hash32>>> operator()(Attributed<std::vector<BlockTransactionsRef>>& got) const {
    std::vector<std::vector<Hash32>> out;
    out.reserve(roots.size());
    for (size_t k = 0; k < roots.size(); ++k) {
      const BlockTransactionsRef blk = k < got.value.size() ? got.value[k] : BlockTransactionsRef{};
      if (!blk) return err(noSuchBlock(got.backendIdx));
      auto hashed = rootedTxHashes(*engine, blk->transactions, roots[k]);
      SVP_TRY(hashed);
      out.push_back(std::move(*hashed));
    }
    return ok(std::move(out));
  }
};

// The logs of the verified blocks `hashes` (of the verified `headers`,
// asked of the server by `ids`), downloaded together: the kept ones read,
// the receipts of the others in one call and the blocks not kept in
// another, at once, which a server that takes batches answers in few
// messages, each checked whole in its call step (a wrong answer for one
// block is asked again of another server); a download that failed fails
// every block it was for. The receipts of a kept block are bound to it in
// full; a downloaded block only lends its transactions' hashes (checked
// against the verified header's transactions root, no sender recovered),
// and the logs alone are kept, as `keep` says. One outcome per block.
using LogOutcomes = std::vector<EngineResult<LoggedBlock>>;

// The receipts of kept full blocks (`blocks`, of the verified blocks
// `hashes` whose receipts roots are `roots`, asked by `ids`), downloaded in
// one call and bound to them in full. One outcome per block.
orvane::Future<LogOutcomes> keptBlocksReceipts(EngineRef engine, std::vector<Hash32> hashes,
                                               std::vector<BlockObjectRef> blocks, std::vector<Hash32> roots,
                                               std::vector<RtBlockIdentifier> ids, Keep keep) {
  co_await orvane::raises<orvane::CancelledError>();
  LogOutcomes out;
  if (hashes.empty()) co_return out;
  auto fetch = callVerified(
      engine, BackendCapability::GetBlockReceipts, [ids](ExecutionApiBackend& b) { return b.getBlocksReceipts(ids); },
      RootedReceiptLists{std::move(roots), depositsOf(*engine)});
  auto lists = co_await orvane::take(fetch);
  out.reserve(hashes.size());
  for (size_t k = 0; k < hashes.size(); ++k) {
    if (!lists) {
      out.emplace_back(err(lists.error()));
      continue;
    }
    auto bound = bindBlockReceipts(*engine, hashes[k], blocks[k],
                                   FetchedReceipts{std::move(lists->value[k]), lists->backendIdx}, keep);
    if (bound) out.emplace_back(ok(LoggedBlock{std::move(bound->receipts), nullptr}));
    else out.emplace_back(err(bound.error()));
  }
  co_return out;
}

orvane::Future<LogOutcomes> blocksLogs(EngineRef engine, std::vector<Header> headers, std::vector<Hash32> hashes,
                                       std::vector<RtBlockIdentifier> ids, Keep keep) {
  co_await orvane::raises<orvane::CancelledError>();
  VerifiedBlockCache& kept = engine->verifiedBlocks;
  const size_t n = hashes.size();
  LogOutcomes out(n, err(ErrorTuple{EngineError::BackendFetchError, "not downloaded", -1}));
  // Kept full blocks, whose receipts are read and bound in full, and the
  // others, whose receipts are read for what the root covers.
  std::vector<size_t> needFull, needBlock;
  std::vector<BlockObjectRef> fullBlocks;
  std::vector<Hash32> fullHashes, fullRoots;
  std::vector<RtBlockIdentifier> fullIds, blockIds, receiptIds;
  for (size_t i = 0; i < n; ++i) {
    if (auto logged = keptLogsOf(kept, hashes[i])) {
      out[i] = ok(std::move(*logged));
      continue;
    }
    if (auto blk = kept.block(hashes[i])) {
      needFull.push_back(i);
      fullBlocks.push_back(*blk);
      fullHashes.push_back(hashes[i]);
      fullRoots.push_back(headers[i].receiptsRoot);
      fullIds.push_back(ids[i]);
      continue;
    }
    needBlock.push_back(i);
    RtBlockIdentifier id;
    id.kind = BlockIdentifierKind::bidHash;
    id.hash = hashes[i];
    blockIds.push_back(id);
    receiptIds.push_back(ids[i]);
  }
  auto fullReceipts = keptBlocksReceipts(engine, std::move(fullHashes), std::move(fullBlocks), std::move(fullRoots),
                                         std::move(fullIds), keep);
  if (!needBlock.empty()) {
    RootedReceiptContents receiptsCheck{{}, depositsOf(*engine)};
    RootedTxHashLists blocksCheck{engine.get(), {}};
    for (size_t i : needBlock) {
      receiptsCheck.roots.push_back(headers[i].receiptsRoot);
      blocksCheck.roots.push_back(headers[i].transactionsRoot);
    }
    auto receiptsFetch = callVerified(
        engine, BackendCapability::GetBlockReceipts,
        [receiptIds](ExecutionApiBackend& b) { return b.getBlocksReceiptContents(receiptIds); },
        std::move(receiptsCheck));
    auto blocksFetch = callVerified(
        engine, BackendCapability::GetBlockByHash,
        [blockIds](ExecutionApiBackend& b) { return b.getBlocksTransactions(blockIds); }, std::move(blocksCheck));
    co_await orvane::allFutures(blocksFetch, receiptsFetch, fullReceipts);
    if (!blocksFetch.completed())
      co_return LogOutcomes(n,
                            err(ErrorTuple{EngineError::BackendFetchError, "block download failed or cancelled", -1}));
    auto fetched = co_await orvane::take(blocksFetch);
    auto received = co_await orvane::take(receiptsFetch);
    for (size_t k = 0; k < needBlock.size(); ++k) {
      const size_t i = needBlock[k];
      if (!fetched) {
        out[i] = err(fetched.error());  // the block's own failure stands
        continue;
      }
      if (!received) {
        out[i] = err(received.error());
        continue;
      }
      const Header& header = headers[i];
      auto logs = bindLogs(header, hashes[i], fetched->value[k], received->value[k]);
      if (!logs) {
        out[i] = err(logs.error());
        continue;
      }
      if (keep == Keep::Proved || engine->headerStore->get(hashes[i], HeaderTrust::Optimistic)) {
        kept.putHeader(hashes[i], header);
        kept.putLogs(hashes[i], *logs);
      }
      out[i] = ok(LoggedBlock{nullptr, std::move(*logs)});
    }
  }
  auto bound = co_await orvane::take(fullReceipts);
  for (size_t k = 0; k < needFull.size(); ++k) out[needFull[k]] = std::move(bound[k]);
  co_return out;
}

}  // namespace

EngineFuture<BlockReceipts> getBlockReceipts(EngineRef engine, Header header, Hash32 hash) {
  const RtBlockIdentifier at = serverBlockId(*engine, header.number, hash);
  return blockAndReceipts(std::move(engine), header.receiptsRoot, hash, at, Keep::IfOnChain);
}

EngineFuture<BlockReceipts> getBlockReceipts(EngineRef engine, StateAt block) {
  return blockAndReceipts(std::move(engine), block.receiptsRoot, block.hash, std::move(block.at), Keep::IfOnChain,
                          block.trust);
}

namespace {

// The take's rule of a block's receipts asked by number `asked` ahead of
// the proof of the block `number`, whose receipts root is `receiptsRoot`:
// as a block's receipts are checked (RootedReceipts); those asked by a
// number other than the proved block's (a number a server named wrong)
// are not judged.
struct AskedReceipts {
  uint64_t asked = 0;
  uint64_t number = 0;
  Hash32 receiptsRoot;
  Deposits deposits;
  EngineResult<FetchedReceipts> operator()(Attributed<ReceiptList>& got) const {
    if (asked != number) return err(notTaken("asked by a number other than the proved block's"));
    auto rooted = RootedReceipts{receiptsRoot, deposits}(got);
    SVP_TRY(rooted);
    return ok(FetchedReceipts{std::move(*rooted), got.backendIdx});
  }
};

// The receipts of the block `link` proves (of receipts root `root`), from
// those asked ahead (`rxs`), else fetched as getBlockReceipts fetches them.
EngineFuture<FetchedReceipts> takeReceipts(EngineRef engine, const BlockLink& link, Hash32 root,
                                           Ahead<Attributed<ReceiptList>> rxs) {
  const AskedReceipts rule{link.asked, link.number, root, depositsOf(*engine)};
  auto plain = [engine, at = serverBlockId(*engine, link.number, link.hash), root] {
    return fetchReceipts(engine, at, root);
  };
  return take(engine, std::move(rxs), rule, std::move(plain));
}

}  // namespace

EngineFuture<BlockReceipts> getBlockReceiptsAsked(EngineRef engine, BlockLink link, Opt<Header> header,
                                                  Ahead<Attributed<BlockObjectRef>> blk,
                                                  Ahead<Attributed<ReceiptList>> receipts) {
  co_await orvane::raises<orvane::CancelledError>();
  VerifiedBlockCache& kept = engine->verifiedBlocks;
  if (auto block = kept.block(link.hash))
    if (auto rxs = kept.receipts(link.hash)) co_return ok(BlockReceipts{*block, *rxs});
  // A block kept without its receipts needs nothing asked.
  if (kept.block(link.hash)) blk.letGo();
  auto plainBlock = [engine, hash = link.hash, trust = link.trust] { return getCachedBlock(engine, hash, trust); };
  auto taking = take(engine, std::move(blk), AskedBlock{engine, link}, std::move(plainBlock));
  // With the header known, its receipts are taken beside the block.
  std::optional<EngineFuture<FetchedReceipts>> receiving;
  if (header) receiving = takeReceipts(engine, link, header->receiptsRoot, std::exchange(receipts, {}));
  auto block = co_await taking;
  SVP_CO_TRY(block);
  if (!receiving) receiving = takeReceipts(engine, link, (*block)->receiptsRoot, std::move(receipts));
  auto received = co_await *receiving;
  SVP_CO_TRY(received);
  co_return bindBlockReceipts(*engine, link.hash, *block, std::move(*received), Keep::IfOnChain);
}

EngineFuture<ReceiptList> findBlockReceipts(EngineRef engine, RtBlockIdentifier blockTag) {
  co_await orvane::raises<orvane::CancelledError>();
  if (blockTag.kind == BlockIdentifierKind::bidNumber) {
    // A number at or below a held anchor is known to be verified: nothing
    // is asked before the block and its receipts.
    Opt<Opt<uint64_t>> number;
    if (auto anchors = snapshotAnchors(*engine); anchors && blockTag.number > 0)
      if (auto held = heldAnchorAt(*engine, *anchors, blockTag.number); held && held->number > blockTag.number) {
        // Its hash and roots held too, the receipts are asked (or kept) at once.
        if (auto hash = heldHashBelow(*engine, *held, blockTag.number))
          if (auto state = heldState(*engine, *hash)) {
            auto fetching = getBlockReceipts(engine, std::move(*state));
            auto bundle = co_await fetching;
            SVP_CO_TRY(bundle);
            co_return ok(ReceiptList(ok(*bundle->receipts)));
          }
        number = ok(Opt<uint64_t>(ok(blockTag.number)));
      }
    if (!number) {
      auto numbering = findVerifiedNumber(engine, blockTag, results::none());
      auto found = co_await numbering;
      SVP_CO_TRY(found);
      number = ok(*found);
    }
    if (!*number) co_return ok(ReceiptList(results::none()));
    if (!engine->headerStore->getHash(**number, HeaderTrust::Optimistic)) {
      const RtBlockIdentifier at = web3::blockId(**number);
      auto blockFetch = findVerifiedBlock(engine, at, true, results::none());
      auto receiptsAhead = askAhead(engine, BackendCapability::GetBlockReceipts,
                                    [at](ExecutionApiBackend& b) { return b.eth_getBlockReceipts(at); });
      auto fetched = co_await blockFetch;
      SVP_CO_TRY(fetched);
      if (!*fetched) co_return ok(ReceiptList(results::none()));
      const BlockObjectRef blk = *fetched;
      const Header header = convHeader(*blk);
      const BlockLink link{**number, blk->hash, header.number, HeaderTrust::None, results::none()};
      auto receiving = takeReceipts(engine, link, header.receiptsRoot, std::move(receiptsAhead));
      auto received = co_await receiving;
      SVP_CO_TRY(received);
      auto bound = bindBlockReceipts(*engine, blk->hash, blk, std::move(*received), Keep::IfOnChain);
      SVP_CO_TRY(bound);
      co_return ok(ReceiptList(ok(*bound->receipts)));
    }
  }
  if (auto anchors = snapshotAnchors(*engine))
    if (auto tagged = anchorOfTag(*anchors, blockTag); tagged && tagged->head && tagged->hash) {
      // "latest": the receipts of the block it names, read whole there.
      auto fetch = [engine](Hash32 hash) -> EngineFuture<ReceiptList> {
        co_await orvane::raises<orvane::CancelledError>();
        auto finding = trustedState(engine, hash, HeaderTrust::Optimistic);
        auto state = co_await finding;
        SVP_CO_TRY(state);
        state->trust = HeaderTrust::Optimistic;
        auto fetching = getBlockReceipts(engine, std::move(*state));
        auto bundle = co_await fetching;
        SVP_CO_TRY(bundle);
        co_return ok(ReceiptList(ok(*bundle->receipts)));
      };
      auto held = [engine](const Hash32& hash) {
        return engine->verifiedBlocks.block(hash).isSome() && engine->verifiedBlocks.receipts(hash).isSome();
      };
      co_return co_await atHead<ReceiptList>(engine, *tagged->hash, std::move(fetch), std::move(held));
    }
  const Opt<uint64_t> asked = blockTag.kind == BlockIdentifierKind::bidNumber ? Opt<uint64_t>(ok(blockTag.number))
                                                                              : Opt<uint64_t>(results::none());
  auto finding = findVerifiedHeader(engine, std::move(blockTag), results::none());
  auto found = co_await finding;
  SVP_CO_TRY(found);
  if (!*found) co_return ok(ReceiptList(results::none()));
  Header header = std::move(**found);
  auto hash = headerHash(header);
  if (!hash) co_return err(verificationError("the header has no encoding"));
  auto fetching = getBlockReceipts(engine, std::move(header), *hash);
  auto bundle = co_await fetching;
  if (!bundle && asked) co_return err(lackedAboveServed(*engine, std::move(bundle).error(), *asked));
  SVP_CO_TRY(bundle);
  co_return ok(ReceiptList(ok(*bundle->receipts)));
}

EngineFuture<BlockObjectRef> withDepositNonces(EngineRef engine, BlockObjectRef blk) {
  co_await orvane::raises<orvane::CancelledError>();
  if (!engine->l2Rules || !blk) co_return ok(std::move(blk));
  const bool missing = std::any_of(blk->transactions.begin(), blk->transactions.end(), [](const web3::TxOrHash& e) {
    return e.tx && e.tx->type && web3::toU64(*e.tx->type) == static_cast<uint64_t>(eth::TxType::TxDeposit) &&
           !e.tx->depositReceiptVersion;
  });
  if (!missing) co_return ok(std::move(blk));
  auto fetching = getBlockReceipts(engine, convHeader(*blk), blk->hash);
  auto bundle = co_await fetching;
  SVP_CO_TRY(bundle);
  bindDepositNonces(*blk, *bundle->receipts);
  co_return ok(std::move(blk));
}

EngineFuture<TransactionObjectRef> withDepositNonce(EngineRef engine, TransactionObjectRef tx) {
  co_await orvane::raises<orvane::CancelledError>();
  if (!engine->l2Rules || !tx || !tx->blockHash || tx->depositReceiptVersion || !tx->type ||
      web3::toU64(*tx->type) != static_cast<uint64_t>(eth::TxType::TxDeposit))
    co_return ok(std::move(tx));
  auto fetching = getCachedBlock(engine, *tx->blockHash);
  auto blk = co_await fetching;
  SVP_CO_TRY(blk);
  auto binding = withDepositNonces(engine, std::move(*blk));
  auto bound = co_await binding;
  SVP_CO_TRY(bound);
  for (const auto& entry : (*bound)->transactions)
    if (entry.tx && entry.tx->hash == tx->hash) co_return ok(entry.tx);
  co_return ok(std::move(tx));
}

EngineFuture<FilterOptions> resolveFilterTags(EngineRef engine, FilterOptions filter, PastHead pastHead) {
  co_await orvane::raises<orvane::CancelledError>();
  if (filter.blockHash) co_return ok(std::move(filter));
  const RtBlockIdentifier from = filter.fromBlock ? *filter.fromBlock : web3::blockId("latest");
  const RtBlockIdentifier to = filter.toBlock ? *filter.toBlock : web3::blockId("latest");
  if (from.kind == BlockIdentifierKind::bidHash || to.kind == BlockIdentifierKind::bidHash)
    co_return err(
        ErrorTuple{EngineError::InvalidDataError, "a log filter range cannot be bounded by a block hash", -1});
  auto snapshot = snapshotAnchors(*engine);
  SVP_CO_TRY(snapshot);
  // The range's own headers are proved by the walk over it: here only the
  // numbers are settled. A number below the head the light client proved
  // names itself, and asks for no anchor's header here.
  const Opt<StateAt> head = snapshot->latest ? heldState(*engine, *snapshot->latest) : results::none();
  const auto belowHead = [&](const RtBlockIdentifier& id) {
    return head && id.kind == BlockIdentifierKind::bidNumber && id.number < head->number;
  };
  EngineResult<Opt<uint64_t>> fromNumber = ok(Opt<uint64_t>(ok(from.number)));
  if (!belowHead(from)) fromNumber = co_await findVerifiedNumber(engine, from, ok(*snapshot));
  SVP_CO_TRY(fromNumber);
  EngineResult<Opt<uint64_t>> toNumber = ok(Opt<uint64_t>(ok(to.number)));
  if (!belowHead(to)) toNumber = co_await findVerifiedNumber(engine, to, ok(*snapshot));
  SVP_CO_TRY(toNumber);
  if (!*fromNumber || !*toNumber) {
    // A number past the head: the head was verified (a tag names a
    // verified block, and only a verified head has blocks above it).
    auto headNumber = co_await findVerifiedNumber(engine, web3::blockId("latest"), ok(*snapshot));
    SVP_CO_TRY(headNumber);
    if (!*headNumber) co_return err(ErrorTuple{EngineError::UnavailableDataError, "no verified head", -1});
    const uint64_t head = **headNumber;
    if (pastHead == PastHead::Refused)
      co_return err(!*toNumber ? rangePastHead("toBlock", to.number, head)
                               : rangePastHead("fromBlock", from.number, head));
    if (!*toNumber) toNumber = ok(Opt<uint64_t>(ok(head)));
    if (!*fromNumber) fromNumber = ok(Opt<uint64_t>(ok(head + 1)));
  }
  FilterOptions resolved;
  resolved.fromBlock = ok(web3::blockId(**fromNumber));
  resolved.toBlock = ok(web3::blockId(**toNumber));
  resolved.address = std::move(filter.address);
  resolved.topics = std::move(filter.topics);
  co_return ok(std::move(resolved));
}

namespace {

HeaderTrust storedTrust(const HeaderStore& store, const Hash32& hash) {
  for (HeaderTrust t : {HeaderTrust::Finalized, HeaderTrust::Safe, HeaderTrust::Optimistic})
    if (store.get(hash, t)) return t;
  return HeaderTrust::None;
}

}  // namespace

EngineFuture<std::vector<Header>> headersDownTo(EngineRef engine, Header top, uint64_t from, WalkRound onRound,
                                                ChainStart start) {
  co_await orvane::raises<orvane::CancelledError>();
  auto topHash = headerHash(top);
  if (!topHash) co_return err(verificationError("the header has no encoding"));
  const HeaderTrust trust = storedTrust(*engine->headerStore, *topHash);
  const uint64_t to = top.number;
  std::vector<Header> headers;
  headers.reserve(to - from + 1);
  headers.push_back(std::move(top));
  if (to > from) {
    // Down to block `from` itself, or to block 1 and then the genesis block
    // by the hash its child names.
    const uint64_t below = from > 0 ? from - 1 : 0;
    auto walking = walkChain(engine, to, below, headers.back().parentHash, trust, std::move(onRound), start);
    auto walked = co_await orvane::take(walking);
    SVP_CO_TRY(walked);
    for (Header& h : walked->headers) headers.push_back(std::move(h));
    if (from == 0 && !walked->startReached && !walked->historyStart) {
      auto genesis = co_await getTrustedHeader(engine, walked->targetHash, trust);
      // No server holds block 0: their first block is block 1.
      const bool lacked = !genesis && genesis.error().errType == EngineError::UnavailableDataError;
      if (!lacked || start == ChainStart::Fails) {
        SVP_CO_TRY(genesis);
        if (genesis->number != 0)
          co_return err(verificationError("Encountered an invalid block header while walking the chain"));
        headers.push_back(std::move(*genesis));
      }
    }
  }
  std::reverse(headers.begin(), headers.end());
  co_return ok(std::move(headers));
}

namespace {

// The number a filter's bound names, from what the engine holds without
// asking; none where a server would be asked (a hash, an anchor whose
// number is not held).
Opt<uint64_t> heldBound(RpcVerificationEngine& engine, const AnchorHashes& anchors,
                        const Opt<RtBlockIdentifier>& bound) {
  const RtBlockIdentifier id = bound ? *bound : web3::blockId("latest");
  if (id.kind == BlockIdentifierKind::bidNumber) return ok(id.number);
  if (isBlockTag(id, "earliest")) return ok(uint64_t{0});
  auto held = heldAnchorOf(engine, anchors, id);
  if (!held) return results::none();
  return ok(held->number);
}

// What a log query asks before its range is resolved, where the engine
// holds what the range's blocks are proved from: the walk down from the
// anchor above the range (by the parent hash the anchor's payload or header
// names, so it need not wait for the anchor's header), and for a range of
// one block that may hold a log, that block and its receipts by number and
// the server's logs. Each is taken only once it proves to be of the range
// resolved: a walk from the anchor the range's headers are proved from, a
// block whose header hashes to the walked hash, receipts that rebuild its
// receipts root.
struct LogsAhead {
  uint64_t from = 0, to = 0;
  HeldAnchor anchor;
  Ahead<WalkedChain> walking;
  Ahead<Attributed<std::vector<BlockObjectRef>>> block;
  Ahead<Attributed<std::vector<ReceiptList>>> receipts;
  Ahead<Attributed<std::vector<LogObject>>> logs;
};
using LogsAheadRef = std::shared_ptr<LogsAhead>;

// The verified headers of blocks `from` to `to` of the canonical chain, in
// ascending order, by the parent hashes down from the anchor that proves
// block `to`: one walk from the anchor when it is within a walk of `from`,
// else block `to` proved from it first. `onChain`: the top of the walk was
// on the light client's chain when it began (the headers walked push it
// out of the header store's memory soon after). A walk `ahead` started
// from the same anchor is taken in place of one from the anchor's header.
struct RangeHeaders {
  std::vector<Header> headers;
  bool onChain = false;
};
// The take's rule of a walk asked ahead from the held anchor `anchor` down
// to block `from`: its headers, once the range resolved to that anchor
// (`top`, its header) and the walk reached block `from` itself, are those
// a walk from the anchor's header would pass; `top` is the last of them.
struct WalkFromHeld {
  HeldAnchor anchor;
  Header top;
  uint64_t from = 0;
  bool linked() const { return hashesTo(top, anchor.hash) && top.parentHash == anchor.parentHash; }
  EngineResult<std::vector<Header>> operator()(WalkedChain& walked) const {
    if (walked.startReached || walked.historyStart || top.number <= from || walked.headers.size() != top.number - from)
      return err(notTaken("the walk did not reach the range's first block"));
    std::vector<Header> headers;
    headers.reserve(top.number - from + 1);
    headers.assign(std::make_move_iterator(walked.headers.rbegin()), std::make_move_iterator(walked.headers.rend()));
    headers.push_back(top);
    return ok(std::move(headers));
  }
};

EngineFuture<RangeHeaders> rangeHeaders(EngineRef engine, uint64_t from, uint64_t to, WalkRound onRound,
                                        LogsAheadRef ahead = {}) {
  co_await orvane::raises<orvane::CancelledError>();
  auto anchor = co_await anchorAt(engine, to);
  SVP_CO_TRY(anchor);
  RangeHeaders range;
  if (*anchor && (*anchor)->header.number - from < engine->maxBlockWalk) {
    range.onChain = (*anchor)->trust >= HeaderTrust::Optimistic;
    Ahead<WalkedChain> walked;
    WalkFromHeld rule{{}, (*anchor)->header, from};
    if (ahead && ahead->from == from && ahead->to == to) {
      walked = std::move(ahead->walking);
      rule.anchor = ahead->anchor;
    }
    auto plain = [engine, top = (*anchor)->header, from, onRound = std::move(onRound)] {
      return headersDownTo(engine, top, from, onRound);
    };
    auto walking = take(engine, std::move(walked), std::move(rule), std::move(plain));
    auto headers = co_await orvane::take(walking);
    SVP_CO_TRY(headers);
    headers->resize(to - from + 1);
    range.headers = std::move(*headers);
    co_return ok(std::move(range));
  }
  auto top = co_await getVerifiedHeader(engine, web3::blockId(to), results::none());
  SVP_CO_TRY(top);
  const auto topHash = headerHash(*top);
  range.onChain = topHash && engine->headerStore->get(*topHash, HeaderTrust::Optimistic);
  auto walking = headersDownTo(engine, std::move(*top), from, std::move(onRound));
  auto walked = co_await orvane::take(walking);
  SVP_CO_TRY(walked);
  range.headers = std::move(*walked);
  co_return ok(std::move(range));
}

// Every block of a range is looked at, so that none of its logs can be
// left out unseen: a range longer than a walk may cover is refused. Only a
// range resolved to block numbers is judged here.
EngineResult<void> checkLogRange(const RpcVerificationEngine& engine, const FilterOptions& filter) {
  if (filter.blockHash || !filter.fromBlock || !filter.toBlock ||
      filter.fromBlock->kind != BlockIdentifierKind::bidNumber ||
      filter.toBlock->kind != BlockIdentifierKind::bidNumber)
    return ok();
  const uint64_t from = filter.fromBlock->number, to = filter.toBlock->number;
  if (from <= to && to - from >= engine.maxBlockWalk)
    return err(limitError("Cannot query logs of more than " + std::to_string(engine.maxBlockWalk) + " blocks"));
  return ok();
}

bool sameLog(const LogObject& returned, const LogObject& verified) {
  return returned.logIndex == verified.logIndex && returned.transactionIndex == verified.transactionIndex &&
         (!returned.blockNumber || returned.blockNumber == verified.blockNumber) &&
         returned.address == verified.address && returned.data == verified.data && returned.topics == verified.topics;
}

}  // namespace

namespace {

// The verified blocks a filter covers, in ascending order, with their
// hashes; and whether the blocks read for it are kept whatever the header
// store holds by then: those of a range linked by parent hashes to a header
// on the light client's chain.
struct LogBlocks {
  std::vector<Header> headers;
  std::vector<Hash32> hashes;
  Keep keep = Keep::IfOnChain;
};

// Whether the block of a verified bloom may hold a log the filter matches:
// an empty bloom holds no log at all (each log sets its address's bits).
bool mayHoldLogs(const BloomQuery& query, const eth::Bloom& bloom) {
  return std::any_of(bloom.data.begin(), bloom.data.end(), [](uint8_t b) { return b != 0; }) && query.mayMatch(bloom);
}

// The logs of the blocks of a range downloaded while the walk over it goes
// on: the blocks each download of the walk proved whose blooms may hold a
// log of the filter, in groups as judgeLogs asks for them, at most two
// groups in flight, so that what the walk brings in does not pile up.
// What is not fetched here, judgeLogs fetches.
struct LogPrefetch {
  LogPrefetch(EngineRef engine, const FilterOptions& filter)
      : engine(std::move(engine)), query(filter), perExchange(blocksPerExchange(*this->engine)) {}

  struct Group {
    std::vector<Hash32> hashes;
    orvane::Future<LogOutcomes> outcomes;
  };

  void proved(std::span<const Header> headers, std::span<const Hash32> hashes, bool onChain) {
    for (size_t i = 0; i < headers.size(); ++i) {
      // A walk from an anchor above the range passes blocks outside it.
      if (headers[i].number < from || headers[i].number > to || !mayHoldLogs(query, headers[i].logsBloom)) continue;
      pendingHeaders.push_back(headers[i]);
      pendingHashes.push_back(hashes[i]);
    }
    const Keep keep = onChain ? Keep::Proved : Keep::IfOnChain;
    while (!pendingHashes.empty() && inFlight() < 2) {
      const size_t n = std::min(perExchange, pendingHashes.size());
      std::vector<Header> groupHeaders(std::make_move_iterator(pendingHeaders.begin()),
                                       std::make_move_iterator(pendingHeaders.begin() + static_cast<ptrdiff_t>(n)));
      std::vector<Hash32> groupHashes(pendingHashes.begin(), pendingHashes.begin() + static_cast<ptrdiff_t>(n));
      pendingHeaders.erase(pendingHeaders.begin(), pendingHeaders.begin() + static_cast<ptrdiff_t>(n));
      pendingHashes.erase(pendingHashes.begin(), pendingHashes.begin() + static_cast<ptrdiff_t>(n));
      std::vector<RtBlockIdentifier> ids;
      ids.reserve(n);
      for (size_t k = 0; k < n; ++k) ids.push_back(serverBlockId(*engine, groupHeaders[k].number, groupHashes[k]));
      auto outcomes = blocksLogs(engine, std::move(groupHeaders), groupHashes, std::move(ids), keep);
      groups.push_back(Group{std::move(groupHashes), std::move(outcomes)});
    }
  }
  size_t inFlight() const {
    return static_cast<size_t>(
        std::count_if(groups.begin(), groups.end(), [](const Group& g) { return !g.outcomes.finished(); }));
  }

  EngineRef engine;
  BloomQuery query;
  size_t perExchange;
  uint64_t from = 0, to = 0;  // the range
  std::vector<Header> pendingHeaders;
  std::vector<Hash32> pendingHashes;
  std::vector<Group> groups;
};
using LogPrefetchRef = std::shared_ptr<LogPrefetch>;

// What a log query asks before its range is resolved (see LogsAhead), of
// the filter as the client gave it: none where the engine does not hold the
// numbers of its bounds and of the anchor above them, or where the range's
// blocks are all at hand. The walk's rounds go to `prefetch`.
LogsAheadRef startLogsAhead(const EngineRef& engine, const FilterOptions& filter, const LogPrefetchRef& prefetch) {
  if (filter.blockHash) return {};
  auto anchors = snapshotAnchors(*engine);
  if (!anchors) return {};
  const auto from = heldBound(*engine, *anchors, filter.fromBlock);
  const auto to = heldBound(*engine, *anchors, filter.toBlock);
  if (!from || !to || *from > *to || *to - *from >= engine->maxBlockWalk) return {};
  auto anchor = heldAnchorAt(*engine, *anchors, *to);
  if (!anchor || anchor->number - *from >= engine->maxBlockWalk) return {};
  auto ahead = std::make_shared<LogsAhead>();
  ahead->from = *from;
  ahead->to = *to;
  ahead->anchor = *anchor;
  prefetch->from = *from;
  prefetch->to = *to;
  if (*from == *to) {
    // The block's bloom, where it is held, says whether it is asked at all;
    // a block kept with its logs is read from them.
    Opt<Hash32> hash;
    Opt<eth::Bloom> bloom;
    if (anchor->number == *to) {
      hash = ok(anchor->hash);
      if (auto header = engine->headerStore->get(anchor->hash, HeaderTrust::None)) bloom = ok(header->logsBloom);
      else if (auto payload = engine->headerStore->payload(anchor->hash)) bloom = ok(payload->logsBloom);
    } else if (auto h = engine->headerStore->getHash(*to, HeaderTrust::None)) {
      hash = h;
      if (auto header = engine->headerStore->get(*h, HeaderTrust::None)) bloom = ok(header->logsBloom);
    }
    if ((!bloom || mayHoldLogs(prefetch->query, *bloom)) && !(hash && keptLogsOf(engine->verifiedBlocks, *hash))) {
      // The walk's rounds leave the block to these.
      prefetch->from = *to + 1;
      const std::vector<RtBlockIdentifier> ids{web3::blockId(*to)};
      ahead->block = askAhead(engine, BackendCapability::GetBlockByNumber,
                              [ids](ExecutionApiBackend& b) { return b.getBlocks(ids, true); });
      ahead->receipts = askAhead(engine, BackendCapability::GetBlockReceipts,
                                 [ids](ExecutionApiBackend& b) { return b.getBlocksReceipts(ids); });
      FilterOptions query;
      query.fromBlock = ok(web3::blockId(*to));
      query.toBlock = ok(web3::blockId(*to));
      query.address = filter.address;
      query.topics = filter.topics;
      ahead->logs = askAhead(engine, BackendCapability::GetLogs,
                             [query](ExecutionApiBackend& b) { return b.eth_getLogs(query); });
    }
  }
  if (anchor->number > *from && *from > 0) {
    WalkRound onRound = [prefetch](std::span<const Header> headers, std::span<const Hash32> hashes, bool onChain) {
      prefetch->proved(headers, hashes, onChain);
    };
    ahead->walking =
        askAhead(walkChain(engine, anchor->number, *from - 1, anchor->parentHash, anchor->trust, std::move(onRound)));
  }
  return ahead;
}

// The logs of the verified block `header` (of hash `hash`) from the block
// and receipts `ahead` asked by its number: each taken once it proves to be
// that block's, else asked as a block's receipts are asked, the server of a
// wrong one paying for it (getBlockReceiptsAsked).
orvane::Future<LogOutcomes> aheadLogs(EngineRef engine, Header header, Hash32 hash, LogsAheadRef ahead) {
  co_await orvane::raises<orvane::CancelledError>();
  auto blk = partsOf(std::move(ahead->block), 1);
  auto rxs = partsOf(std::move(ahead->receipts), 1);
  const BlockLink link{ahead->to, hash, header.number, HeaderTrust::None, results::none()};
  auto binding = getBlockReceiptsAsked(engine, link, ok(std::move(header)), std::move(blk[0]), std::move(rxs[0]));
  auto bound = co_await binding;
  LogOutcomes out;
  if (bound) out.push_back(ok(LoggedBlock{std::move(bound->receipts), nullptr}));
  else out.push_back(err(std::move(bound).error()));
  co_return out;
}

// The headers of the range `filter` names; with `prefetch`, the blocks its
// walk proves start downloading as they are proved; a walk `ahead` of the
// same range is taken in place of its own.
EngineFuture<LogBlocks> logBlocks(EngineRef engine, FilterOptions filter, LogPrefetchRef prefetch = {},
                                  LogsAheadRef ahead = {}) {
  co_await orvane::raises<orvane::CancelledError>();
  LogBlocks blocks;
  if (filter.blockHash) {
    RtBlockIdentifier id;
    id.kind = BlockIdentifierKind::bidHash;
    id.hash = *filter.blockHash;
    auto h = co_await getVerifiedHeader(engine, id, results::none());
    SVP_CO_TRY(h);
    blocks.headers.push_back(std::move(*h));
    blocks.hashes.push_back(*filter.blockHash);
    co_return ok(std::move(blocks));
  }
  if (!filter.fromBlock || !filter.toBlock || filter.fromBlock->kind != BlockIdentifierKind::bidNumber ||
      filter.toBlock->kind != BlockIdentifierKind::bidNumber)
    co_return err(
        ErrorTuple{EngineError::InvalidDataError, "a log filter range must be resolved to block numbers", -1});
  const uint64_t from = filter.fromBlock->number, to = filter.toBlock->number;
  if (from > to) co_return ok(std::move(blocks));
  if (auto wide = checkLogRange(*engine, filter); !wide) co_return err(wide.error());
  WalkRound onRound;
  // A range asked ahead has its prefetch set already: empty where its one
  // block is asked by number.
  if (prefetch && !ahead) {
    prefetch->from = from;
    prefetch->to = to;
    onRound = [prefetch](std::span<const Header> headers, std::span<const Hash32> hashes, bool onChain) {
      prefetch->proved(headers, hashes, onChain);
    };
  }
  auto ranging = rangeHeaders(engine, from, to, std::move(onRound), std::move(ahead));
  auto walked = co_await orvane::take(ranging);
  SVP_CO_TRY(walked);
  blocks.headers = std::move(walked->headers);
  if (walked->onChain) blocks.keep = Keep::Proved;
  // The walk proved each header by its child's parent hash: only the top
  // one's hash is computed.
  const auto topHash = headerHash(blocks.headers.back());
  if (!topHash) co_return err(verificationError("the header has no encoding"));
  blocks.hashes.resize(blocks.headers.size());
  blocks.hashes.back() = *topHash;
  for (size_t i = blocks.headers.size() - 1; i > 0; --i) blocks.hashes[i - 1] = blocks.headers[i].parentHash;
  co_return ok(std::move(blocks));
}

void matchedLogs(const LogMatcher& matcher, const ReceiptObjects& rxs, std::vector<LogObject>& out) {
  for (const auto& rx : rxs)
    for (const LogObject& lg : rx->logs)
      if (matcher.matches(lg.address, lg.topics)) out.push_back(lg);
}

void matchedLogs(const LogMatcher& matcher, const LoggedBlock& logged, std::vector<LogObject>& out) {
  if (logged.receipts) return matchedLogs(matcher, *logged.receipts, out);
  for (const LogObject& lg : *logged.logs)
    if (matcher.matches(lg.address, lg.topics)) out.push_back(lg);
}

// The filter's logs read from the kept blocks alone, when every block of
// `blocks` that may hold one is kept with its receipts or its logs.
Opt<std::vector<LogObject>> keptLogs(RpcVerificationEngine& engine, const FilterOptions& filter,
                                     const LogBlocks& blocks) {
  const BloomQuery bloomQuery(filter);
  std::vector<LoggedBlock> read;
  for (size_t i = 0; i < blocks.headers.size(); ++i) {
    if (!mayHoldLogs(bloomQuery, blocks.headers[i].logsBloom)) continue;
    auto logged = keptLogsOf(engine.verifiedBlocks, blocks.hashes[i]);
    if (!logged) return results::none();
    read.push_back(std::move(*logged));
  }
  const LogMatcher matcher(filter.address, filter.topics);
  std::vector<LogObject> out;
  for (const auto& logged : read) matchedLogs(matcher, logged, out);
  return ok(std::move(out));
}

// A server's logs and the backend that gave them (-1: not a backend's).
using ServedLogs = Attributed<std::vector<LogObject>>;

EngineFuture<ServedLogs> givenLogs(std::vector<LogObject> logObjs) {
  co_await orvane::raises<orvane::CancelledError>();
  co_return ok(ServedLogs{std::move(logObjs), -1});
}

// Whether `served` lists exactly `verified`, the verified logs a filter
// matches in the blocks `hashes` (in their order), block by block: a log
// those blocks do not hold, or out of order, is invalid; a log they hold
// that is not there is left out.
EngineResult<void> servedAsVerified(std::span<const LogObject> served, std::span<const LogObject> verified,
                                    std::span<const Hash32> hashes) {
  size_t next = 0, v = 0;
  const auto run = [](std::span<const LogObject> logs, size_t at, const Hash32& hash) {
    while (at < logs.size() && logs[at].blockHash && *logs[at].blockHash == hash) ++at;
    return at;
  };
  for (const Hash32& hash : hashes) {
    const size_t first = next, firstVerified = v;
    next = run(served, next, hash);
    v = run(verified, v, hash);
    const size_t returned = next - first, held = v - firstVerified;
    if (returned < held) return err(verificationError("the returned logs leave out logs the filter matches"));
    if (returned > held) return err(invalidLog());
    for (size_t j = 0; j < returned; ++j)
      if (!sameLog(served[first + j], verified[firstVerified + j])) return err(invalidLog());
  }
  // A log of a block outside the filter, or out of order.
  if (next != served.size()) return err(invalidLog());
  return ok();
}

// The take's rule of the logs of a range asked ahead (startLogsAhead):
// the answer, once the range resolved is the one asked, to be judged as
// any answer by the verified logs (judgeLogs).
struct TheRangeAsked {
  bool same = false;
  bool linked() const { return same; }
  EngineResult<ServedLogs> operator()(ServedLogs& logs) const { return ok(std::move(logs)); }
};

// The check of a log answer in its call step once the verified logs are
// known (servedAsVerified): the verified logs are the answer.
struct LogsAsVerified {
  std::shared_ptr<const std::vector<LogObject>> verified;
  std::shared_ptr<const std::vector<Hash32>> hashes;
  EngineResult<std::vector<LogObject>> operator()(const ServedLogs& got) const {
    if (auto same = servedAsVerified(got.value, *verified, *hashes); !same) return err(same.error());
    return ok(*verified);
  }
};

// The verified logs of `blocks` the filter matches, and what the answer of
// `answering` (made on backend `idx`, -1 for logs given by the caller) is
// against them (servedAsVerified).
struct JudgedLogs {
  std::vector<LogObject> verified;
  int64_t idx = -1;
  EngineResult<void> served = ok();
};

// The verified logs of `blocks` the filter matches, beside the answer of
// `answering`. The receipts of the blocks whose verified bloom may hold a
// log the filter matches are read (a block whose bloom cannot holds none,
// and is passed over unfetched: an answer listing a log of it is wrong):
// those not kept are fetched as many at a time as blocks are downloaded,
// the first groups while the answer is awaited, in the order of the range.
// Those `prefetch` (if any) downloaded during the walk are taken from it.
// Errors: the answer's call, or a block's download, naming its server.
EngineFuture<JudgedLogs> judgeLogs(EngineRef engine, FilterOptions filter, LogBlocks blocks,
                                   EngineFuture<ServedLogs> answering, LogPrefetchRef prefetch = {}) {
  co_await orvane::raises<orvane::CancelledError>();
  const BloomQuery bloomQuery(filter);
  // Where each prefetched block's outcome is: its group and its place.
  std::unordered_map<Hash32, std::pair<size_t, size_t>, utils::KeyHash<Hash32>> prefetched;
  std::vector<Opt<LogOutcomes>> prefetchedGroups;
  if (prefetch) {
    prefetchedGroups.resize(prefetch->groups.size());
    for (size_t g = 0; g < prefetch->groups.size(); ++g)
      for (size_t j = 0; j < prefetch->groups[g].hashes.size(); ++j)
        prefetched.emplace(prefetch->groups[g].hashes[j], std::pair{g, j});
  }
  std::vector<size_t> looked;  // the blocks to download here
  std::vector<bool> admitted(blocks.headers.size());
  for (size_t i = 0; i < blocks.headers.size(); ++i) {
    admitted[i] = mayHoldLogs(bloomQuery, blocks.headers[i].logsBloom);
    if (admitted[i] && !prefetched.contains(blocks.hashes[i])) looked.push_back(i);
  }
  const size_t perExchange = blocksPerExchange(*engine);
  // The blocks are downloaded a group at a time, the next group while one
  // is read, in order.
  std::deque<orvane::Future<LogOutcomes>> inFlight;
  size_t asked = 0;
  auto askGroups = [&] {
    while (inFlight.size() < 2 && asked < looked.size()) {
      std::vector<Header> headers;
      std::vector<Hash32> hashes;
      std::vector<RtBlockIdentifier> ids;
      for (; asked < looked.size() && hashes.size() < perExchange; ++asked) {
        const size_t i = looked[asked];
        headers.push_back(blocks.headers[i]);
        hashes.push_back(blocks.hashes[i]);
        ids.push_back(serverBlockId(*engine, blocks.headers[i].number, blocks.hashes[i]));
      }
      inFlight.push_back(blocksLogs(engine, std::move(headers), std::move(hashes), std::move(ids), blocks.keep));
    }
  };
  askGroups();
  auto answer = co_await orvane::take(answering);
  SVP_CO_TRY(answer);
  JudgedLogs judged;
  judged.idx = answer->backendIdx;
  const LogMatcher matcher(filter.address, filter.topics);
  LogOutcomes group;
  size_t inGroup = 0;
  for (size_t i = 0; i < blocks.headers.size(); ++i) {
    if (!admitted[i]) continue;
    EngineResult<LoggedBlock> bundle = err(ErrorTuple{EngineError::BackendFetchError, "not downloaded", -1});
    if (auto at = prefetched.find(blocks.hashes[i]); at != prefetched.end()) {
      const auto [g, j] = at->second;
      if (!prefetchedGroups[g]) {
        auto fetching = prefetch->groups[g].outcomes;
        prefetchedGroups[g] = ok(co_await fetching);
      }
      bundle = std::move((*prefetchedGroups[g])[j]);
    } else {
      if (inGroup == group.size()) {
        askGroups();
        auto fetching = std::move(inFlight.front());
        inFlight.pop_front();
        group = co_await orvane::take(fetching);
        inGroup = 0;
      }
      bundle = std::move(group[inGroup++]);
    }
    if (!bundle) {
      ErrorTuple e = std::move(bundle).error();
      if (e.backendIdx < 0) e.backendIdx = judged.idx;
      co_return err(std::move(e));
    }
    matchedLogs(matcher, *bundle, judged.verified);
  }
  judged.served = servedAsVerified(answer->value, judged.verified, blocks.hashes);
  co_return ok(std::move(judged));
}

}  // namespace

EngineFuture<std::vector<LogObject>> verifyLogs(EngineRef engine, FilterOptions filter,
                                                std::vector<LogObject> logObjs) {
  co_await orvane::raises<orvane::CancelledError>();
  auto listing = logBlocks(engine, filter);
  auto blocks = co_await orvane::take(listing);
  SVP_CO_TRY(blocks);
  auto judging = judgeLogs(engine, std::move(filter), std::move(*blocks), givenLogs(std::move(logObjs)));
  auto judged = co_await orvane::take(judging);
  SVP_CO_TRY(judged);
  if (!judged->served) co_return err(judged->served.error());
  co_return ok(std::move(judged->verified));
}

namespace {

// The logs of a filter, as getLogs answers them once "latest" names a block.
EngineFuture<std::vector<LogObject>> logsOf(EngineRef engine, FilterOptions filter, PastHead pastHead) {
  co_await orvane::raises<orvane::CancelledError>();
  // A range reversed as given is refused before it is resolved, even where
  // it also runs past the head, as execution servers check it.
  if (auto refused = checkFilterRange(filter); !refused) co_return err(refused.error());
  // What the range's blocks are proved from, where it is held, is asked
  // beside the resolution of its bounds, in the same trip.
  auto prefetch = std::make_shared<LogPrefetch>(engine, filter);
  auto ahead = startLogsAhead(engine, filter, prefetch);
  auto resolving = resolveFilterTags(engine, std::move(filter), pastHead);
  auto resolved = co_await resolving;
  SVP_CO_TRY(resolved);
  const FilterOptions& query = *resolved;
  // A range that ends before it starts holds no block: nothing to ask. A
  // client's query is refused; an installed filter has no log yet.
  if (!query.blockHash && isBlockNumber(query.fromBlock) && isBlockNumber(query.toBlock) &&
      query.fromBlock->number > query.toBlock->number) {
    if (pastHead == PastHead::EndsAtHead) co_return ok(std::vector<LogObject>{});
    co_return err(reversedRange(query.fromBlock->number, query.toBlock->number));
  }
  // Before the server is asked: a range too long to verify is refused
  // without a log query over it.
  if (auto wide = checkLogRange(*engine, query); !wide) co_return err(wide.error());
  // The range's headers first: when every block of it that may hold a log
  // of the filter is kept with its receipts, the answer is read from them
  // and no server is asked.
  const bool sameRange = ahead && isBlockNumber(query.fromBlock) && isBlockNumber(query.toBlock) &&
                         query.fromBlock->number == ahead->from && query.toBlock->number == ahead->to;
  if (!sameRange) ahead.reset();
  auto listing = logBlocks(engine, query, prefetch, ahead);
  auto blocks = co_await orvane::take(listing);
  SVP_CO_TRY(blocks);
  if (auto kept = keptLogs(*engine, query, *blocks)) co_return ok(std::move(*kept));
  // The blocks to judge the answer by are downloaded while it is awaited.
  const auto call = [query](ExecutionApiBackend& b) { return b.eth_getLogs(query); };
  auto hashes = std::make_shared<const std::vector<Hash32>>(blocks->hashes);
  // The one block asked ahead, once its header is proved: its block and
  // receipts judged as the range's, the server's logs beside them, judged
  // as any answer by the verified logs.
  const bool oneAhead = ahead && ahead->logs.asked() && blocks->headers.size() == 1 &&
                        blocks->headers.front().number == ahead->to &&
                        mayHoldLogs(prefetch->query, blocks->headers.front().logsBloom);
  Ahead<ServedLogs> early;
  if (oneAhead) {
    auto outcomes = aheadLogs(engine, blocks->headers.front(), blocks->hashes.front(), ahead);
    prefetch->groups.push_back(LogPrefetch::Group{{blocks->hashes.front()}, std::move(outcomes)});
    early = std::move(ahead->logs);
  }
  auto calling = take(engine, std::move(early), TheRangeAsked{oneAhead},
                      [engine, call] { return callBackend(engine, BackendCapability::GetLogs, call); });
  auto judging = judgeLogs(engine, query, std::move(*blocks), std::move(calling), std::move(prefetch));
  auto judged = co_await orvane::take(judging);
  SVP_CO_TRY(judged);
  if (judged->served) co_return ok(std::move(judged->verified));
  // A wrong answer, which only the verified logs could show once they were
  // in: its server pays, and the logs are asked again of another server,
  // with that check in the call step.
  ErrorTuple wrong = std::move(judged->served).error();
  wrong.backendIdx = judged->idx;
  if (!readAgain(*engine, BackendCapability::GetLogs, wrong, 0)) co_return err(std::move(wrong));
  const LogsAsVerified check{std::make_shared<const std::vector<LogObject>>(std::move(judged->verified)),
                             std::move(hashes)};
  auto asking = callVerified(engine, BackendCapability::GetLogs, call, check);
  auto again = co_await asking;
  SVP_CO_TRY(again);
  co_return ok(std::move(again->value));
}

// Whether a filter's bound names the head: "latest" (or none given) or
// "pending".
bool namesHead(const AnchorHashes& anchors, const Opt<RtBlockIdentifier>& bound) {
  const auto tagged = anchorOfTag(anchors, bound ? *bound : web3::blockId("latest"));
  return tagged && tagged->head && tagged->hash;
}

}  // namespace

EngineFuture<std::vector<LogObject>> getLogs(EngineRef engine, FilterOptions filter, PastHead pastHead) {
  co_await orvane::raises<orvane::CancelledError>();
  auto anchors = snapshotAnchors(*engine);
  const bool fromHead = anchors && !filter.blockHash && namesHead(*anchors, filter.fromBlock);
  const bool toHead = anchors && !filter.blockHash && namesHead(*anchors, filter.toBlock);
  if (!fromHead && !toHead) {
    auto reading = logsOf(engine, std::move(filter), pastHead);
    co_return co_await orvane::take(reading);
  }
  // A bound at "latest": the range up to the block it names, read whole
  // there.
  auto fetch = [engine, filter, pastHead, fromHead, toHead](Hash32 hash) -> EngineFuture<std::vector<LogObject>> {
    co_await orvane::raises<orvane::CancelledError>();
    auto finding = trustedState(engine, hash, HeaderTrust::Optimistic);
    auto state = co_await finding;
    SVP_CO_TRY(state);
    // A number bound above that block is judged as the filter was given
    // (past the head, or a range that ends before it starts).
    const auto above = [&](const Opt<RtBlockIdentifier>& b) { return isBlockNumber(b) && b->number > state->number; };
    if (above(filter.fromBlock) || above(filter.toBlock)) co_return co_await logsOf(engine, filter, pastHead);
    FilterOptions at = filter;
    if (fromHead) at.fromBlock = ok(web3::blockId(state->number));
    if (toHead) at.toBlock = ok(web3::blockId(state->number));
    co_return co_await logsOf(engine, std::move(at), pastHead);
  };
  auto held = [engine](const Hash32& hash) { return keptLogsOf(engine->verifiedBlocks, hash).isSome(); };
  co_return co_await atHead<std::vector<LogObject>>(engine, *anchors->latest, std::move(fetch), std::move(held));
}

}  // namespace verified_proxy
