#include "verified_proxy/engine/receipts.hpp"

#include <algorithm>

#include "eth/trie/ordered_trie.hpp"
#include "verified_proxy/engine/transactions.hpp"

namespace verified_proxy {

using results::err;
using results::ok;
using results::Opt;
using web3::BlockIdentifierKind;
using web3::SingleOrListKind;

namespace {
ErrorTuple invalidLog() { return verificationError("one of the returned logs is invalid"); }
}  // namespace

std::vector<eth::Log> toLogs(std::span<const LogObject> logs) {
  std::vector<eth::Log> out;
  out.reserve(logs.size());
  for (const auto& l : logs) out.push_back(eth::Log{l.address, l.topics, l.data});
  return out;
}

EngineResult<eth::Receipt> toReceipt(const web3::ReceiptObject& rx) {
  eth::Receipt r;
  const uint64_t type = rx.type ? web3::toU64(*rx.type) : 0;
  if (type > 6 || !eth::isEncodableType(static_cast<eth::TxType>(type)))
    return err(verificationError("receipt of unknown or unencodable type " + std::to_string(type)));
  r.receiptType = static_cast<eth::TxType>(type);
  r.isHash = !rx.status;
  r.status = rx.status && web3::toU64(*rx.status) == 1;
  if (r.isHash) {
    if (!rx.root) return err(verificationError("a receipt carries neither a status nor a state root"));
    r.hash = *rx.root;
  }
  r.cumulativeGasUsed = web3::toU64(rx.cumulativeGasUsed);
  r.logsBloom = rx.logsBloom;
  r.logs = toLogs(rx.logs);
  return ok(std::move(r));
}

EngineResult<std::vector<eth::Receipt>> toReceipts(std::span<const ReceiptObjectRef> rxs) {
  std::vector<eth::Receipt> out;
  out.reserve(rxs.size());
  for (const auto& rx : rxs) {
    if (!rx) return err(verificationError("a receipt of the block is null"));
    auto r = toReceipt(*rx);
    if (!r) return err(r.error());
    out.push_back(std::move(*r));
  }
  return ok(std::move(out));
}

namespace {
template <class T>
bool admits(const web3::SingleOrList<T>& filter, const T& value) {
  switch (filter.kind) {
    case SingleOrListKind::slkNull: return true;
    case SingleOrListKind::slkSingle: return filter.single == value;
    case SingleOrListKind::slkList:
      return filter.list.empty() || std::find(filter.list.begin(), filter.list.end(), value) != filter.list.end();
  }
  return false;
}
}  // namespace

bool matchTopics(std::span<const Bytes32> logTopics, std::span<const web3::TopicOrList> topics) {
  if (topics.size() > logTopics.size()) return false;
  for (size_t i = 0; i < topics.size(); ++i)
    if (!admits(topics[i], logTopics[i])) return false;
  return true;
}

bool match(const eth::Log& log, const web3::AddressOrList& addresses, std::span<const web3::TopicOrList> topics) {
  return admits(addresses, log.address) && matchTopics(log.topics, topics);
}

EngineFuture<ReceiptObjects> getReceipts(EngineRef engine, Header header, RtBlockIdentifier blockTag) {
  co_await orvane::raises<orvane::CancelledError>();
  auto chosen = executionBackendFor(*engine, BackendCapability::GetBlockReceipts);
  if (!chosen) co_return err(chosen.error());
  const int64_t idx = chosen->second;
  auto call = chosen->first.eth_getBlockReceipts(blockTag);
  auto list = checkBackendResult(co_await call, idx);
  if (!list) co_return err(list.error());
  if (!*list) co_return err(ErrorTuple{EngineError::UnavailableDataError, "error downloading the receipts", idx});
  auto receipts = checkBackendResult(toReceipts(**list), idx);
  if (!receipts) co_return err(receipts.error());
  auto root = eth::orderedTrieRoot(std::span<const eth::Receipt>(*receipts));
  if (!root || *root != header.receiptsRoot)
    co_return err(verificationError("downloaded receipts do not evaluate to the receipts root of the block", idx));
  co_return ok(std::move(**list));
}

EngineFuture<ReceiptObjects> getReceipts(EngineRef engine, RtBlockIdentifier blockTag) {
  co_await orvane::raises<orvane::CancelledError>();
  auto resolving = getVerifiedHeader(engine, blockTag, results::none());
  auto header = co_await resolving;
  if (!header) co_return err(header.error());
  auto fetching = getReceipts(engine, *header, web3::blockId(header->number));
  co_return co_await fetching;
}

EngineFuture<ReceiptObjects> getReceipts(EngineRef engine, Hash32 blockHash) {
  co_await orvane::raises<orvane::CancelledError>();
  RtBlockIdentifier id;
  id.kind = BlockIdentifierKind::bidHash;
  id.hash = blockHash;
  auto resolving = getVerifiedHeader(engine, id, results::none());
  auto header = co_await resolving;
  if (!header) co_return err(header.error());
  auto fetching = getReceipts(engine, *header, web3::blockId(header->number));
  co_return co_await fetching;
}

EngineFuture<ReceiptObjectRef> getTransactionReceipt(EngineRef engine, Hash32 txHash) {
  co_await orvane::raises<orvane::CancelledError>();
  auto chosen = executionBackendFor(*engine, BackendCapability::GetTransactionReceipt);
  if (!chosen) co_return err(chosen.error());
  const int64_t idx = chosen->second;
  auto call = chosen->first.eth_getTransactionReceipt(txHash);
  auto claimed = checkBackendResult(co_await call, idx);
  if (!claimed) co_return err(claimed.error());
  if (!*claimed) co_return err(ErrorTuple{EngineError::UnavailableDataError, "the backend has no such receipt", idx});
  RtBlockIdentifier id;
  id.kind = BlockIdentifierKind::bidHash;
  id.hash = (*claimed)->blockHash;
  auto fetchingBlock = getVerifiedBlock(engine, id, true);
  auto blk = co_await fetchingBlock;
  if (!blk) co_return err(blk.error());
  size_t position = (*blk)->transactions.size();
  for (size_t i = 0; i < (*blk)->transactions.size(); ++i) {
    const auto& entry = (*blk)->transactions[i];
    if (entry.kind == web3::TxOrHashKind::tohTx && entry.tx && checkTxHash(*entry.tx, txHash)) {
      position = i;
      break;
    }
  }
  if (position == (*blk)->transactions.size())
    co_return err(verificationError("the transaction is not in the block its receipt names", idx));
  auto fetchingReceipts = getReceipts(engine, convHeader(**blk), web3::blockId(web3::toU64((*blk)->number)));
  auto rxs = co_await fetchingReceipts;
  if (!rxs) co_return err(rxs.error());
  if (position >= rxs->size())
    co_return err(verificationError("the block's receipts do not cover the transaction", idx));
  co_return ok((*rxs)[position]);
}

EngineFuture<FilterOptions> resolveFilterTags(EngineRef engine, FilterOptions filter) {
  co_await orvane::raises<orvane::CancelledError>();
  if (filter.blockHash) co_return ok(std::move(filter));
  const RtBlockIdentifier from = filter.fromBlock ? *filter.fromBlock : web3::blockId("latest");
  const RtBlockIdentifier to = filter.toBlock ? *filter.toBlock : web3::blockId("latest");
  if (from.kind == BlockIdentifierKind::bidHash || to.kind == BlockIdentifierKind::bidHash)
    co_return err(ErrorTuple{EngineError::InvalidDataError, "a log filter range cannot be bounded by a block hash", -1});
  auto snapshot = snapshotAnchors(*engine);
  if (!snapshot) co_return err(snapshot.error());
  auto resolvingFrom = getVerifiedHeader(engine, from, ok(*snapshot));
  auto fromHeader = co_await resolvingFrom;
  if (!fromHeader) co_return err(fromHeader.error());
  auto resolvingTo = getVerifiedHeader(engine, to, ok(*snapshot));
  auto toHeader = co_await resolvingTo;
  if (!toHeader) co_return err(toHeader.error());
  FilterOptions resolved;
  resolved.fromBlock = ok(web3::blockId(fromHeader->number));
  resolved.toBlock = ok(web3::blockId(toHeader->number));
  resolved.address = filter.address;
  resolved.topics = filter.topics;
  co_return ok(std::move(resolved));
}

EngineFuture<void> verifyLogs(EngineRef engine, FilterOptions filter, std::vector<LogObject> logObjs) {
  co_await orvane::raises<orvane::CancelledError>();
  Opt<AnchorHashes> snapshot;
  if (!filter.blockHash && !logObjs.empty()) {
    auto taken = snapshotAnchors(*engine);
    if (!taken) co_return err(taken.error());
    snapshot = ok(*taken);
  }
  Opt<Hash32> prevBlockHash;
  ReceiptObjects rxs;
  for (const LogObject& lg : logObjs) {
    if (!lg.blockHash || !lg.transactionIndex || !lg.logIndex) co_return err(invalidLog());
    bool inRange;
    if (filter.blockHash) {
      inRange = *lg.blockHash == *filter.blockHash;
    } else {
      if (!lg.blockNumber) co_return err(verificationError("a returned log has no block number"));
      const uint64_t n = web3::toU64(*lg.blockNumber);
      inRange = filter.fromBlock && filter.toBlock && filter.fromBlock->number <= n && n <= filter.toBlock->number;
    }
    if (!inRange) co_return err(invalidLog());
    if (!prevBlockHash || *prevBlockHash != *lg.blockHash) {
      Header header;
      if (filter.blockHash) {
        RtBlockIdentifier id;
        id.kind = BlockIdentifierKind::bidHash;
        id.hash = *lg.blockHash;
        auto resolving = getVerifiedHeader(engine, id, results::none());
        auto h = co_await resolving;
        if (!h) co_return err(h.error());
        header = std::move(*h);
      } else {
        // The canonical block at the log's number must be the log's block.
        auto resolving = getVerifiedHeader(engine, web3::blockId(web3::toU64(*lg.blockNumber)), snapshot);
        auto h = co_await resolving;
        if (!h) co_return err(h.error());
        auto hash = headerHash(*h);
        if (!hash || *hash != *lg.blockHash) co_return err(invalidLog());
        header = std::move(*h);
      }
      auto fetching = getReceipts(engine, header, web3::blockId(header.number));
      auto fetched = co_await fetching;
      if (!fetched) co_return err(fetched.error());
      rxs = std::move(*fetched);
      prevBlockHash = ok(*lg.blockHash);
    }
    const uint64_t txIndex = web3::toU64(*lg.transactionIndex);
    if (txIndex >= rxs.size() || !rxs[txIndex]) co_return err(invalidLog());
    const web3::ReceiptObject& rx = *rxs[txIndex];
    if (rx.logs.empty() || !rx.logs[0].logIndex) co_return err(invalidLog());
    const uint64_t first = web3::toU64(*rx.logs[0].logIndex);
    const uint64_t logIndex = web3::toU64(*lg.logIndex);
    if (logIndex < first || logIndex - first >= rx.logs.size()) co_return err(invalidLog());
    const LogObject& rxLog = rx.logs[logIndex - first];
    if (lg.address != rxLog.address || lg.data != rxLog.data || lg.topics != rxLog.topics) co_return err(invalidLog());
    if (!match(eth::Log{lg.address, lg.topics, lg.data}, filter.address, filter.topics)) co_return err(invalidLog());
  }
  co_return ok();
}

EngineFuture<std::vector<LogObject>> getLogs(EngineRef engine, FilterOptions filter) {
  co_await orvane::raises<orvane::CancelledError>();
  auto resolving = resolveFilterTags(engine, filter);
  auto resolved = co_await resolving;
  if (!resolved) co_return err(resolved.error());
  auto chosen = executionBackendFor(*engine, BackendCapability::GetLogs);
  if (!chosen) co_return err(chosen.error());
  const int64_t idx = chosen->second;
  auto call = chosen->first.eth_getLogs(*resolved);
  auto logs = checkBackendResult(co_await call, idx);
  if (!logs) co_return err(logs.error());
  auto verifying = verifyLogs(engine, *resolved, *logs);
  auto verified = checkBackendResult(co_await verifying, idx);
  if (!verified) co_return err(verified.error());
  co_return ok(std::move(*logs));
}

}  // namespace verified_proxy
