#include "verified_proxy/api/verified_api.hpp"

#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <type_traits>
#include <unordered_map>

#include "eth/keccak/keccak.hpp"
#include "eth/rlp/eth_rlp.hpp"
#include "execution_chain/common/common.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/rpc/async_evm.hpp"
#include "utils/asciitext.hpp"
#include "utils/byteutils.hpp"
#include "utils/key_hash.hpp"
#include "verified_proxy/api/call_memo.hpp"
#include "verified_proxy/api/call_shelf.hpp"
#include "verified_proxy/api/method_rows.hpp"
#include "verified_proxy/engine/accounts.hpp"
#include "verified_proxy/engine/blocks.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"
#include "verified_proxy/engine/evm.hpp"
#include "verified_proxy/engine/fees.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/engine/json_forms.hpp"
#include "verified_proxy/engine/named_blocks.hpp"
#include "verified_proxy/engine/pending_nonces.hpp"
#include "verified_proxy/engine/receipts.hpp"
#include "verified_proxy/engine/state_overrides.hpp"
#include "verified_proxy/engine/transaction_send.hpp"
#include "verified_proxy/engine/transactions.hpp"

namespace verified_proxy {

struct VerifiedApiState {
  EngineRef engine;
  LightClientEngineRef sync;
  FilterStoreRef filters;
  PendingNonces relayed;  // the transactions relayed for "pending" nonces
  CallMemo calls;         // the outputs of calls that ran without overrides
  // What the serving threads answer calls from, once an answerer was asked
  // for (callAnswerer): emptied by the watchers below.
  std::shared_ptr<CallShelf> shelf;
  std::shared_ptr<HeadListener> headWatch;
  std::shared_ptr<const std::function<void()>> syncWatch;
  // The header last put on the shelf, with its hash.
  results::Opt<std::pair<Header, Hash32>> shelved;

  // Nothing keeps the shelf up to date from now on.
  ~VerifiedApiState() {
    if (shelf) shelf->clear();
  }
};

namespace {

using Api = VerifiedApiState;
using ApiRef = std::shared_ptr<Api>;

#define SVP_RECEIVED(meth, ...) \
  SVP_TRACE("Received query", topics = "vp_frontend", ("meth", std::string(meth))__VA_OPT__(, ) __VA_ARGS__)

ErrorTuple frontendError(std::string msg) { return engineError(EngineError::FrontendError, std::move(msg)); }

// The client's own input refused, as execution servers refuse it.
ErrorTuple invalidParams(std::string msg) {
  ErrorTuple e = frontendError(msg);
  e.setRpcError(results::some(RpcErrorObject{kInvalidParamsCode, std::move(msg), {}}));
  return e;
}

RtBlockIdentifier byHash(const Hash32& h) {
  RtBlockIdentifier id;
  id.kind = web3::BlockIdentifierKind::bidHash;
  id.hash = h;
  id.requireCanonical = false;
  return id;
}

// `query`, once the light client is ready; until then its reason, at once.
template <class R, class... A>
EngineFuture<R> whenReady(const ApiRef& api, EngineFuture<R> (*query)(ApiRef, A...), std::type_identity_t<A>... a) {
  if (auto ready = requireSynced(*api->sync); !ready)
    return settledFuture(EngineResult<R>(results::err(std::move(ready).error())));
  return query(api, std::move(a)...);
}

// ---- chain and account state ----

EngineFuture<UInt256> chainId(ApiRef api) {
  SVP_RECEIVED("eth_chainId");
  co_return results::ok(api->engine->chainId);
}

// While syncing, the highest block is the head the execution server names:
// its word, not verified (the README says so); never below the verified
// current block. A server that cannot say leaves the current block.
EngineFuture<SyncingStatus> syncing(ApiRef api) {
  SVP_RECEIVED("eth_syncing");
  SyncingStatus st = syncingStatus(*api->sync);
  if (!st.syncing || !api->sync->engine) co_return results::ok(st);
  st.highestBlock = st.currentBlock;
  auto asking = callBackend(api->sync->engine, BackendCapability::GetBlockByNumber, [](ExecutionApiBackend& b) {
    return b.eth_getBlockByNumber(web3::blockId("latest"), false);
  });
  auto head = co_await asking;
  if (head && head->value) st.highestBlock = std::max(st.highestBlock, head->value->number);
  co_return results::ok(st);
}

EngineFuture<uint64_t> blockNumber(ApiRef api) {
  SVP_RECEIVED("eth_blockNumber");
  auto fetching = paid(api->engine, findVerifiedNumber(api->engine, web3::blockId("latest"), results::none()));
  auto number = co_await fetching;
  SVP_CO_TRY(number);
  if (!number.value()) co_return results::err(engineError(EngineError::UnavailableDataError, "no verified head yet"));
  co_return results::ok(*number.value());
}

EngineFuture<Header> stateHeader(const ApiRef& api, RtBlockIdentifier tag) {
  return paid(api->engine, getVerifiedHeader(api->engine, std::move(tag), results::none()));
}

// `read(state)` at the state `tag` names, paid for as any read (readState).
template <class T, class Read>
EngineFuture<T> atState(const ApiRef& api, RtBlockIdentifier tag, Read read) {
  return paid(api->engine, readState<T>(api->engine, std::move(tag), std::move(read)));
}

// The hash of the anchor a block tag names (anchorOfTag), none for any
// other identifier or an anchor not named yet.
results::Opt<Hash32> anchorHashOf(RpcVerificationEngine& engine, const RtBlockIdentifier& tag) {
  auto anchors = snapshotAnchors(engine);
  if (!anchors) return results::none();
  auto tagged = anchorOfTag(*anchors, tag);
  if (!tagged) return results::none();
  return tagged->hash;
}

// A read at an anchor the light client names by its hash alone (no header
// held, no payload fields proved) asks the header and the state together,
// one round trip where asking the header first costs two. Where an older
// block stands in for the head, or the servers lack the head, the read
// goes as before (atHead).
EngineFuture<void> stateAhead(const ApiRef& api, const RtBlockIdentifier& tag, Address address,
                              std::vector<UInt256> slots, bool withCode) {
  co_await orvane::raises<orvane::CancelledError>();
  auto engine = api->engine;
  if (tag.kind != web3::BlockIdentifierKind::bidAlias || isBlockTag(tag, "earliest")) co_return results::ok();
  // The state of an anchor already held (a cached read, a head whose fields
  // the light client proved) needs nothing asked ahead, nor a resolution.
  if (auto anchor = anchorHashOf(*engine, tag); anchor && heldState(*engine, *anchor)) co_return results::ok();
  auto resolving = resolve(engine, tag, results::none());
  auto r = co_await resolving;
  // The read itself reports what stops the resolution.
  if (!r || r->step != FinalStep::Trusted || heldState(*engine, r->hash)) co_return results::ok();
  if (r->head && headStandInOf(*engine, r->hash)) co_return results::ok();
  auto asking = paid(engine, headerWithState(engine, r->hash, r->trust, address, std::move(slots), withCode));
  auto header = co_await asking;
  if (!header && !(r->head && headLacked(header.error()))) co_return results::err(std::move(header).error());
  co_return results::ok();
}

EngineFuture<Account> accountAt(ApiRef api, Address address, RtBlockIdentifier tag) {
  auto ahead = stateAhead(api, tag, address, {}, false);
  auto early = co_await ahead;
  SVP_CO_TRY(early);
  auto engine = api->engine;
  auto reading = atState<Account>(api, std::move(tag), [engine, address](StateAt state) {
    return getAccount(engine, address, std::move(state.at), state.stateRoot);
  });
  co_return co_await reading;
}

EngineFuture<UInt256> getBalance(ApiRef api, Address address, RtBlockIdentifier tag) {
  SVP_RECEIVED("eth_getBalance", ("address", safeEncode(address)), ("quantityTag", safeEncode(tag)));
  auto account = co_await accountAt(api, address, std::move(tag));
  SVP_CO_TRY(account);
  co_return results::ok(account.value().balance);
}

EngineFuture<Quantity> getTransactionCount(ApiRef api, Address address, RtBlockIdentifier tag) {
  SVP_RECEIVED("eth_getTransactionCount", ("address", safeEncode(address)), ("quantityTag", safeEncode(tag)));
  const bool pending = isBlockTag(tag, "pending");
  auto account = co_await accountAt(api, address, std::move(tag));
  SVP_CO_TRY(account);
  const uint64_t verified = account.value().nonce;
  // The verified nonce, moved on past what this proxy relayed for the
  // sender and no verified block holds yet; never below the verified one.
  if (pending) co_return results::ok(Quantity{api->relayed.nextNonce(address, verified)});
  co_return results::ok(Quantity{verified});
}

EngineFuture<Bytes> getCodeAt(ApiRef api, Address address, RtBlockIdentifier tag) {
  SVP_RECEIVED("eth_getCode", ("address", safeEncode(address)), ("quantityTag", safeEncode(tag)));
  auto ahead = stateAhead(api, tag, address, {}, true);
  auto early = co_await ahead;
  SVP_CO_TRY(early);
  auto engine = api->engine;
  auto reading = atState<Bytes>(api, std::move(tag), [engine, address](StateAt state) {
    return getCode(engine, address, std::move(state.at), state.stateRoot);
  });
  co_return co_await reading;
}

EngineFuture<Bytes32> getStorage(ApiRef api, Address address, UInt256 slot, RtBlockIdentifier tag) {
  SVP_RECEIVED("eth_getStorageAt", ("address", safeEncode(address)), ("slot", safeEncode(slot)),
               ("quantityTag", safeEncode(tag)));
  auto ahead = stateAhead(api, tag, address, {slot}, false);
  auto early = co_await ahead;
  SVP_CO_TRY(early);
  auto engine = api->engine;
  auto reading = atState<std::vector<UInt256>>(api, std::move(tag), [engine, address, slot](StateAt state) {
    return getStorageAt(engine, address, {slot}, std::move(state.at), state.stateRoot);
  });
  auto values = co_await reading;
  SVP_CO_TRY(values);
  if (values.value().empty()) co_return results::err(engineError(EngineError::InvalidDataError, "no storage value"));
  Bytes32 out;
  out.data = uint256::toBytesBE(values.value().front());
  co_return results::ok(out);
}

EngineFuture<ProvedProofResponse> getProof(ApiRef api, Address address, std::vector<web3::StorageKey> keys,
                                           RtBlockIdentifier tag) {
  SVP_RECEIVED("eth_getProof", ("address", safeEncode(address)), ("storageKeys", safeEncode(keys)),
               ("quantityTag", safeEncode(tag)));
  if (api->engine->maxProofKeys > 0 && keys.size() > api->engine->maxProofKeys)
    co_return results::err(limitError("eth_getProof asks for " + std::to_string(keys.size()) +
                                      " storage keys, more than the " + std::to_string(api->engine->maxProofKeys) +
                                      " this proxy proves in one call (--max-proof-keys)"));
  // Servers are asked for the 32-byte words (a short key is its word
  // left-padded); the answer names each key in the form the client gave.
  std::vector<Bytes32> words;
  words.reserve(keys.size());
  for (const auto& k : keys) words.push_back(k.word);
  auto engine = api->engine;
  auto proving = atState<ProvedProofResponse>(api, std::move(tag), [engine, address, words](StateAt state) {
    return getProvedProof(engine, address, words, std::move(state.at), state.stateRoot);
  });
  auto proved = co_await proving;
  SVP_CO_TRY(proved);
  for (size_t i = 0; i < keys.size() && i < proved.value().storageProof.size(); ++i)
    proved.value().storageProof[i].key = keys[i];
  co_return proved;
}

// ---- forwarded ----

template <class T, class Call>
EngineFuture<T> forward(ApiRef api, BackendCapability cap, Call call) {
  auto calling = callBackend(api->engine, cap, std::move(call), "vp_frontend");
  auto answer = co_await calling;
  SVP_CO_TRY(answer);
  co_return results::ok(std::move(answer->value));
}

EngineFuture<FeeHistoryResult> feeHistory(ApiRef api, Quantity count, RtBlockIdentifier newest,
                                          std::vector<double> percentiles) {
  SVP_RECEIVED("eth_feeHistory", ("blockCount", safeEncode(count)), ("newestBlock", safeEncode(newest)),
               ("rewardPercentiles", safeEncode(percentiles)));
  auto history = paid(api->engine, verifiedFeeHistory(api->engine, static_cast<uint64_t>(count), std::move(newest),
                                                      std::move(percentiles)));
  co_return co_await history;
}

// A transaction signed for `chainId`, or a legacy one signed before
// replay protection (valid on every chain).
bool minableOn(const eth::Transaction& tx, const UInt256& chainId) {
  if (tx.txType == eth::TxType::TxLegacy && tx.V < 35) return true;
  return tx.chainId == chainId;
}

EngineFuture<Hash32> sendRawTransaction(ApiRef api, Bytes tx) {
  SVP_RECEIVED("eth_sendRawTransaction", ("txBytes", safeEncode(tx)));
  // Decoded and its sender recovered before anything is relayed: bytes that
  // are no signed transaction are the client's mistake, not a server's.
  auto submitted = eth::decodeSubmittedTransaction(std::span<const uint8_t>(tx));
  if (!submitted) co_return results::err(invalidParams("invalid raw transaction: " + submitted.error().message));
  auto sender = recoverTxSender(submitted->tx);
  if (!sender) co_return results::err(invalidParams("invalid raw transaction: " + sender.error().errMsg));
  const uint64_t nonce = submitted->tx.nonce;
  // The hash of a signed transaction is the hash of its envelope (without
  // a blob transaction's blobs): a server that reports another one did not
  // take this transaction. A server whose answer was lost is asked for it
  // by this hash.
  const Hash32 own = eth::keccak256(std::span<const uint8_t>(submitted->envelope));
  auto calling = sendTransaction(api->engine, tx, own);
  auto hash = co_await calling;
  SVP_CO_TRY(hash);
  if (hash->value != own)
    co_return results::err(ErrorTuple{EngineError::VerificationError,
                                      "the returned transaction hash doesn't match the submitted transaction",
                                      hash->backendIdx});
  // Only a transaction this chain can mine takes up its sender's nonce
  // here: one signed for another chain (a node of this one never mines
  // it, whatever the server said) moves nothing.
  if (minableOn(submitted->tx, api->engine->chainId)) api->relayed.record(*sender, nonce);
  co_return results::ok(hash->value);
}

// ---- blocks and transactions ----

// The block the client names; none when the server has no block of that
// hash, as execution servers answer. It is always fetched with its
// transactions: only they prove the hash list and the size.
EngineFuture<BlockObjectRef> verifiedBlock(ApiRef api, RtBlockIdentifier id, bool full) {
  auto fetching = paid(api->engine, findVerifiedBlock(api->engine, std::move(id), true, results::none()));
  auto blk = co_await fetching;
  if (!blk || !blk.value()) co_return blk;
  if (full) {
    auto binding = paid(api->engine, withDepositNonces(api->engine, std::move(blk.value())));
    blk = co_await binding;
    SVP_CO_TRY(blk);
  }
  if (!full) {
    // A copy: the block may be the one the engine keeps.
    blk.value() = std::make_shared<web3::BlockObject>(*blk.value());
    for (auto& entry : blk.value()->transactions) {
      entry.kind = web3::TxOrHashKind::tohHash;
      entry.hash = entry.tx->hash;
      entry.tx.reset();
    }
  }
  co_return blk;
}

EngineFuture<BlockObjectRef> blockByHash(ApiRef api, Hash32 h, bool full) {
  SVP_RECEIVED("eth_getBlockByHash", ("blockHash", safeEncode(h)), ("fullTransactions", full));
  co_return co_await verifiedBlock(api, byHash(h), full);
}

EngineFuture<BlockObjectRef> blockByNumber(ApiRef api, RtBlockIdentifier tag, bool full) {
  SVP_RECEIVED("eth_getBlockByNumber", ("blockTag", safeEncode(tag)), ("fullTransactions", full));
  co_return co_await verifiedBlock(api, std::move(tag), full);
}

enum class BlockCount : uint8_t { Uncles, Transactions };

// No block (a number above the verified head, a hash the servers do not
// have) counts nothing: null, as the block methods answer and as execution
// servers answer for both.
EngineFuture<CountOrNull> countIn(ApiRef api, const char* meth, const char* prop, RtBlockIdentifier id,
                                  BlockCount what) {
  SVP_RECEIVED(meth, (prop, id.kind == web3::BlockIdentifierKind::bidHash ? safeEncode(id.hash) : safeEncode(id)));
  auto blk = co_await verifiedBlock(api, std::move(id), what == BlockCount::Transactions);
  SVP_CO_TRY(blk);
  if (!blk.value()) co_return results::ok(CountOrNull{});
  const auto& b = *blk.value();
  co_return results::ok(results::some(Quantity{what == BlockCount::Uncles ? b.uncles.size() : b.transactions.size()}));
}

EngineFuture<TransactionObjectRef> txAtIndex(ApiRef api, const char* meth, const char* prop, RtBlockIdentifier id,
                                             Quantity index) {
  SVP_RECEIVED(meth, (prop, id.kind == web3::BlockIdentifierKind::bidHash ? safeEncode(id.hash) : safeEncode(id)),
               ("index", safeEncode(index)));
  auto blk = co_await verifiedBlock(api, std::move(id), true);
  SVP_CO_TRY(blk);
  if (!blk.value()) co_return results::ok(TransactionObjectRef{});
  const auto& txs = blk.value()->transactions;
  const uint64_t i = static_cast<uint64_t>(index);
  if (i >= txs.size()) co_return results::err(frontendError("provided transaction index is outside bounds"));
  if (txs[i].kind != web3::TxOrHashKind::tohTx || !txs[i].tx)
    co_return results::err(engineError(EngineError::InvalidDataError, "block holds no transaction object"));
  co_return results::ok(txs[i].tx);
}

EngineFuture<TransactionObjectRef> txByHash(ApiRef api, Hash32 txHash) {
  SVP_RECEIVED("eth_getTransactionByHash", ("txHash", safeEncode(txHash)));
  auto locating = paid(api->engine, getTransactionByHash(api->engine, txHash));
  auto located = co_await locating;
  SVP_CO_TRY(located);
  auto binding = paid(api->engine, withDepositNonce(api->engine, std::move(located.value())));
  co_return co_await binding;
}

// ---- receipts, logs, filters ----

EngineFuture<ReceiptList> blockReceipts(ApiRef api, RtBlockIdentifier tag) {
  SVP_RECEIVED("eth_getBlockReceipts", ("blockTag", safeEncode(tag)));
  // A tag names an anchor, whose receipts root may be held without its
  // header: its block and receipts are then asked together at once.
  if (tag.kind == web3::BlockIdentifierKind::bidAlias && !isBlockTag(tag, "earliest")) {
    auto engine = api->engine;
    auto reading = atState<BlockReceipts>(
        api, std::move(tag), [engine](StateAt block) { return getBlockReceipts(engine, std::move(block)); });
    auto bundle = co_await reading;
    SVP_CO_TRY(bundle);
    co_return results::ok(results::some(*bundle.value().receipts));
  }
  // Above the verified head no block is known yet: null, as execution
  // servers answer a block they have not seen.
  auto fetching = paid(api->engine, findBlockReceipts(api->engine, std::move(tag)));
  co_return co_await fetching;
}

EngineFuture<ReceiptObjectRef> txReceipt(ApiRef api, Hash32 txHash) {
  SVP_RECEIVED("eth_getTransactionReceipt", ("txHash", safeEncode(txHash)));
  auto fetching = paid(api->engine, getTransactionReceipt(api->engine, txHash));
  co_return co_await fetching;
}

EngineFuture<std::vector<LogObject>> logsOf(const ApiRef& api, FilterOptions filter,
                                            PastHead pastHead = PastHead::Refused) {
  return paid(api->engine, getLogs(api->engine, std::move(filter), pastHead));
}

EngineFuture<std::vector<LogObject>> ethGetLogs(ApiRef api, FilterOptions filter) {
  SVP_RECEIVED("eth_getLogs", ("filterOptions", safeEncode(filter)));
  auto reading = logsOf(api, std::move(filter));
  co_return co_await orvane::take(reading);
}

size_t osRandomBytes(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  return got;
}

ErrorTuple limitError(std::string message) {
  ErrorTuple e = engineError(EngineError::FrontendError, message);
  e.setRpcError(results::some(RpcErrorObject{-32005, std::move(message), {}}));
  return e;
}

// An identifier no filter has, or no longer has: answered as execution
// servers answer it (-32000), which clients take as a filter to make again.
ErrorTuple noSuchFilter() {
  ErrorTuple e = frontendError("Filter doesn't exist");
  e.setRpcError(results::some(RpcErrorObject{-32000, "Filter doesn't exist", {}}));
  return e;
}

// The largest log filter a request may carry (each list grown by doubling
// as it is read), with its bookkeeping: a party's whole share of them and
// one more fit in the table, so a party that polls its filters keeps them
// all whatever others install.
constexpr size_t kLargestLogFilterBytes =
    FilterTable<FilterStoreItem>::slotBytes() + std::bit_ceil(web3::kMaxFilterAddresses) * sizeof(Address) +
    std::bit_ceil(web3::kMaxFilterTopics) * sizeof(web3::TopicOrList) +
    web3::kMaxFilterTopics * std::bit_ceil(web3::kMaxFilterTopicList) * sizeof(Bytes32) +
    (2 + web3::kMaxFilterTopics) * kHeapBlockOverhead;
static_assert((kMaxFiltersPerClient + 1) * kLargestLogFilterBytes <= kFilterTableBytes);

EngineFuture<std::string> newFilter(ApiRef api, FilterOptions filter, std::string party, std::string session) {
  SVP_RECEIVED("eth_newFilter", ("filterOptions", safeEncode(filter)));
  // A filter that can never hold a block is refused now, as execution
  // servers refuse it; one whose range runs past the head waits for it.
  if (auto refused = checkFilterRange(filter); !refused) co_return results::err(refused.error());
  // The filter's changes are the blocks after the verified head of now.
  auto fetching = paid(api->engine, getVerifiedHeader(api->engine, web3::blockId("latest"), results::none()));
  auto head = co_await fetching;
  SVP_CO_TRY(head);
  auto& fs = *api->filters;
  const auto now = fs.now();
  FilterStoreItem item{std::move(filter), head.value().number, false};
  const size_t bytes = FilterTable<FilterStoreItem>::bytesOf(item, party, session);
  auto room = fs.items.makeRoom(party, kMaxFiltersPerClient, bytes, now);
  if (room.tooLarge)
    co_return results::err(verified_proxy::limitError("the filter takes " + std::to_string(bytes) +
                                                      " bytes, more than the " + std::to_string(fs.items.byteBudget()) +
                                                      " the log filters may hold in all"));
  if (!room.made)
    co_return results::err(
        limitError("too many filters for this client (limit " + std::to_string(kMaxFiltersPerClient) + ")"));
  for (const auto& evicted : room.evicted)
    SVP_DEBUG("Dropping a filter to make room", topics = "vp_frontend", ("filterId", evicted));
  for (int attempt = 0; attempt < 11; ++attempt) {
    std::array<uint8_t, kFilterIdBytes> bytes{};
    if (fs.randomBytes(bytes) < bytes.size())
      co_return results::err(
          engineError(EngineError::UnavailableDataError, "Couldn't generate a random identifier for the filter"));
    std::string id = filterIdOf(bytes);
    if (fs.items.contains(id)) continue;
    fs.items.insert(id, std::move(item), std::move(party), std::move(session), now);
    co_return results::ok(std::move(id));
  }
  co_return results::err(
      engineError(EngineError::UnavailableDataError, "Couldn't create a unique identifier for the filter"));
}

EngineFuture<bool> uninstallFilter(ApiRef api, std::string id) {
  SVP_RECEIVED("eth_uninstallFilter", ("filterId", id));
  co_return results::ok(api->filters->items.erase(id));
}

EngineFuture<std::vector<LogObject>> filterLogs(ApiRef api, std::string id) {
  SVP_RECEIVED("eth_getFilterLogs", ("filterId", id));
  const FilterStoreItem* item = api->filters->items.poll(id, api->filters->now());
  if (!item) co_return results::err(noSuchFilter());
  // The logs so far of a filter that waits for blocks past the head.
  co_return co_await logsOf(api, item->filter, PastHead::EndsAtHead);
}

// The last block a poll of `filter` covers now: its own last block, a
// number not reached yet waiting at the verified head.
EngineFuture<uint64_t> changesEnd(ApiRef api, FilterOptions filter) {
  const bool fixed = isBlockNumber(filter.toBlock);
  const RtBlockIdentifier tag = filter.toBlock && !fixed ? *filter.toBlock : web3::blockId("latest");
  auto fetching = paid(api->engine, getVerifiedHeader(api->engine, tag, results::none()));
  auto header = co_await fetching;
  SVP_CO_TRY(header);
  const uint64_t n = header.value().number;
  co_return results::ok(fixed ? std::min(n, filter.toBlock->number) : n);
}

// The changes of a filter are the logs of the blocks after the last one
// answered (the verified head at install before the first poll), as
// execution servers keep them for a filter; a filter whose first block is
// a number starts there, earlier blocks included on its first poll. A
// poll with no new block answers no log, as does a filter whose first
// block is still ahead. More new blocks than one log query may cover are
// refused with the range left out, which the next poll goes past.
EngineFuture<std::vector<LogObject>> filterChanges(ApiRef api, std::string id) {
  SVP_RECEIVED("eth_getFilterChanges", ("filterId", id));
  const FilterStoreItem* item = api->filters->items.poll(id, api->filters->now());
  if (!item) co_return results::err(noSuchFilter());
  // Copies: the filter may be uninstalled while its changes are fetched.
  FilterOptions changes = item->filter;
  if (changes.blockHash)
    co_return results::err(frontendError("filter changes need a block range; use eth_getFilterLogs"));
  const uint64_t marker = item->blockMarker;
  uint64_t from = marker + 1;
  if (isBlockNumber(changes.fromBlock)) {
    const uint64_t first = changes.fromBlock->number;
    from = item->polled ? std::max(from, first) : first;
  }
  auto ending = changesEnd(api, changes);
  auto end = co_await ending;
  SVP_CO_TRY(end);
  const uint64_t to = end.value();
  if (from > to) co_return results::ok(std::vector<LogObject>{});
  const uint64_t walk = api->engine->maxBlockWalk;
  if (walk > 0 && to - from >= walk) {
    if (FilterStoreItem* again = api->filters->items.find(id)) {
      again->blockMarker = std::max(again->blockMarker, to);
      again->polled = true;
    }
    co_return results::err(limitError("the filter has " + std::to_string(to - from + 1) + " new blocks (" +
                                      std::to_string(from) + " to " + std::to_string(to) + "), more than the " +
                                      std::to_string(walk) +
                                      " one poll answers: their logs are left out; read them with eth_getLogs"));
  }
  changes.fromBlock = results::some(web3::blockId(from));
  changes.toBlock = results::some(web3::blockId(to));
  auto logs = co_await logsOf(api, std::move(changes));
  if (!logs) co_return logs;
  FilterStoreItem* again = api->filters->items.find(id);
  if (!again) co_return results::err(noSuchFilter());
  // Polls that overlap each move the marker to their own end, and it never
  // goes back. A poll that another finished meanwhile answers only the
  // blocks past that one's end, so no block's logs are answered twice.
  FilterStoreItem& stored = *again;
  std::vector<LogObject> out = std::move(logs).value();
  if (stored.blockMarker > marker) {
    const uint64_t answered = stored.blockMarker;
    std::erase_if(out, [answered](const LogObject& l) {
      return l.blockNumber && web3::toU64(l.blockNumber.value()) <= answered;
    });
  }
  stored.blockMarker = std::max(stored.blockMarker, to);
  stored.polled = true;
  co_return results::ok(std::move(out));
}

// ---- fees ----

EngineFuture<Quantity> gasPrice(ApiRef api) {
  SVP_RECEIVED("eth_gasPrice");
  auto f = paid(api->engine, suggestGasPrice(api->engine));
  co_return co_await f;
}

EngineFuture<Quantity> maxPriorityFee(ApiRef api) {
  SVP_RECEIVED("eth_maxPriorityFeePerGas");
  auto f = paid(api->engine, suggestMaxPriorityGasPrice(api->engine));
  co_return co_await f;
}

EngineFuture<UInt256> blobBaseFee(ApiRef api) {
  SVP_RECEIVED("eth_blobBaseFee");
  auto config = execution_chain::chainConfigForNetwork(api->engine->chainId);
  if (!config) co_return results::err(engineError(EngineError::UnavailableDataError, results::textOf(config.error())));
  auto com = execution_chain::newCommonRef(execution_chain::newCoreDbRef(), std::move(config.value()));
  if (!com) co_return results::err(engineError(EngineError::UnavailableDataError, results::textOf(com.error())));
  auto headerFetch = stateHeader(api, web3::blockId("latest"));
  auto header = co_await headerFetch;
  SVP_CO_TRY(header);
  const auto& h = header.value();
  if (!h.excessBlobGas)
    co_return results::err(engineError(EngineError::UnavailableDataError, "excessBlobGas missing from latest header"));
  const auto fork = com.value()->toHardFork({h.number, results::some(h.timestamp), results::none()});
  co_return results::ok(execution_chain::getBlobBaseFee(h.excessBlobGas.value(), *com.value(), fork));
}

// ---- calls over proved state ----

enum class EvmMethod : uint8_t { Call, CreateAccessList, EstimateGas };

const char* methodName(EvmMethod m) {
  switch (m) {
    case EvmMethod::Call: return "eth_call";
    case EvmMethod::CreateAccessList: return "eth_createAccessList";
    case EvmMethod::EstimateGas: return "eth_estimateGas";
  }
  return "?";
}

// The header an EVM method runs on, and the state its call is expected to
// read, once the server's access list is in (empty when none came in time).
struct EvmRunStart {
  Header header;
  execution_chain::StateHints hints;
};

// The access list of `tx` as the EVM's hints.
// Raises: CancelledError.
execution_chain::StateHints::List accessListHints(EngineRef engine, EvmMethod m, RtBlockIdentifier at,
                                                  TransactionArgs tx) {
  co_await orvane::raises<orvane::CancelledError>();
  auto listing = paid(engine, getAccessListHint(engine, at, std::move(tx)));
  auto listed = co_await listing;
  if (listed) co_return std::move(listed.value());
  // The prefetch only saves EVM runs: without it the EVM proves what it
  // needs itself, so the call goes on. A server that failed it, or sent a
  // list too long to prefetch, pays for that; one that answered with an
  // error object (as some do for a call that reverts or a sender who cannot
  // pay) has answered, not failed, and keeps its score, as does one whose
  // list was cut at the prefetch's own deadline.
  SVP_DEBUG("Access list prefetch skipped", topics = "vp_frontend", ("meth", std::string(methodName(m))),
            ("errMsg", listed.error().errMsg));
  co_return std::vector<eth::AccessPair>{};
}

// What a call's first trip asks, asked beside the header of the anchor it
// runs at ("latest", "pending", "safe", "finalized") where the light client
// has proved that anchor's state and its header is not held yet (a held
// header costs no trip, and a call held in the memo at it none either):
// the callee's code and the access list, at the proved state root. Used
// once the header is that anchor's.
// An access list asked here and never handed to a run (the header was
// another, the memo answered, the read failed) is cancelled when this ends,
// and so lets its prefetch place go at once instead of when its server
// answers.
struct EarlyEvmStart {
  StateAt state;
  bool calleeWarm = false;
  results::Opt<execution_chain::StateHints::List> hints;

  EarlyEvmStart() = default;
  // A future moved from is empty: only the holder of the list cancels it.
  EarlyEvmStart(EarlyEvmStart&&) noexcept = default;
  EarlyEvmStart& operator=(EarlyEvmStart&& o) noexcept {
    if (this != &o) {
      cancelHints();
      state = std::move(o.state);
      calleeWarm = o.calleeWarm;
      hints = std::move(o.hints);
    }
    return *this;
  }
  EarlyEvmStart(const EarlyEvmStart&) = delete;
  EarlyEvmStart& operator=(const EarlyEvmStart&) = delete;
  ~EarlyEvmStart() { cancelHints(); }

 private:
  void cancelHints() {
    if (hints && hints.value() && !hints.value().finished()) orvane::cancelSoon(hints.value());
  }
};

// What was asked beside the header and is not used, let go now rather than
// when the read ends.
void dropEarly(results::Opt<EarlyEvmStart>& early) { early = results::none(); }

bool calleeCodeGivenIn(const TransactionArgs& tx, const web3::StateOverrideSet& overrides) {
  const auto callee = tx.to ? overrides.accounts.find(tx.to.value()) : overrides.accounts.end();
  return callee != overrides.accounts.end() && callee->second.code;
}

// What the latest request of the same call read, at the head before most
// often, asked at `state` beside its header: the run asks it again once the
// header is in (its first fetches are the same guess), and finds it on its
// way instead of a trip later. Accounts, code and slots as the run asks
// them: each account's proof, its code where the call read it (not asked of
// a server when its code hash is known and held), its slots together.
void askPastReads(const EngineRef& engine, const execution_chain::ReadsMemo::Reads& past, const StateAt& state,
                  const web3::StateOverrideSet& overrides) {
  if (!past.askable()) return;
  const auto& keys = past.keys;
  std::vector<Address> order;
  std::unordered_map<Address, std::pair<bool, std::vector<UInt256>>, utils::KeyHash<Address>> reads;
  for (const auto& [key, codeRead] : *keys) {
    // The caller's own state is not the server's to prove.
    if (overrides.accounts.contains(key.address)) continue;
    auto [it, added] = reads.try_emplace(key.address);
    if (added) order.push_back(key.address);
    if (key.slot) it->second.second.push_back(key.slot.value());
    else if (codeRead) it->second.first = true;
  }
  for (const Address& a : order) {
    const auto& [codeRead, slots] = reads[a];
    auto account = getAccount(engine, a, state.at, state.stateRoot);
    (void)account;
    if (codeRead) {
      auto code = getCode(engine, a, state.at, state.stateRoot);
      (void)code;
    }
    if (!slots.empty()) {
      auto values = getStorageAt(engine, a, slots, state.at, state.stateRoot);
      (void)values;
    }
  }
}

// What the latest request of the same call read. When they were all it
// needed the last time they were its guess (`enough`: at the head before,
// most often), the server's access list is left out of the call's first
// trip, and asked only if the run reads beyond them.
execution_chain::ReadsMemo::Reads pastReadsOf(const RpcVerificationEngine& engine, const TransactionArgs& tx) {
  const auto call = execution_chain::ReadsMemo::callOf(tx);
  if (!call || !engine.evm) return {};
  return engine.evm->readsMemo.peek(*call);
}

results::Opt<EarlyEvmStart> startEarly(const ApiRef& api, EvmMethod m, const TransactionArgs& tx,
                                       const RtBlockIdentifier& tag, const web3::StateOverrideSet& overrides) {
  RpcVerificationEngine& engine = *api->engine;
  if (!engine.evm) return results::none();
  const HeaderStore& store = *engine.headerStore;
  const results::Opt<Hash32> anchor = anchorHashOf(engine, tag);
  if (!anchor || store.get(*anchor, HeaderTrust::None) || engine.verifiedBlocks.header(*anchor)) return results::none();
  // While an older block stands in for the head the servers lack, the call
  // runs there: nothing is asked ahead at the head.
  if (headStandInOf(engine, *anchor)) return results::none();
  auto state = heldState(engine, *anchor);
  if (!state) return results::none();
  EarlyEvmStart e;
  e.state = std::move(*state);
  e.calleeWarm = tx.to && accountAndCodeCached(engine, tx.to.value(), e.state.stateRoot);
  if (tx.to && !calleeCodeGivenIn(tx, overrides) && !e.calleeWarm) {
    auto codeWarmUp = getCode(api->engine, tx.to.value(), e.state.at, e.state.stateRoot);
    (void)codeWarmUp;
  }
  // Every run reads the sender (the zero address when none is named), and
  // the first run waits for it: asked here, its proof comes in with the
  // callee's code instead of a trip later, and the first run's finds go
  // out beside the servers' hints.
  const Address sender = tx.from ? tx.from.value() : Address{};
  if (!overrides.accounts.contains(sender) && !engine.accountsCache.peek(AccountsCacheKey{e.state.stateRoot, sender})) {
    auto senderWarmUp = getAccount(api->engine, sender, e.state.at, e.state.stateRoot);
    (void)senderWarmUp;
  }
  if (!e.calleeWarm) {
    // Not while a server is known to lack the head (it answered at the
    // parent, and no head was answered since): asked at the head, they
    // would fail as the header does, and the run asks them at its header.
    const auto past = pastReadsOf(engine, tx);
    if (engine.headLag.empty()) askPastReads(api->engine, past, e.state, overrides);
    if (!past.enough) e.hints = results::some(accessListHints(api->engine, m, e.state.at, tx));
  }
  return results::some(std::move(e));
}

// Resolves the header (unless the caller has: `resolved`) and starts asking
// for the access list of `tx`: the shared steps of the three EVM methods
// before the EVM runs. What was asked beside the header (`early`, or
// started here) serves once the header is the one it was asked at (the
// head may have moved since, or a lone server lacking the head answered its
// parent: then it is asked again at this header).
EngineFuture<EvmRunStart> prepareEvmRun(ApiRef api, EvmMethod m, TransactionArgs tx, RtBlockIdentifier tag,
                                        StateOverridesRef overrides, results::Opt<Header> resolved = results::none(),
                                        results::Opt<EarlyEvmStart> early = results::none()) {
  const bool calleeCodeGiven = calleeCodeGivenIn(tx, *overrides);
  if (!resolved && !early) early = startEarly(api, m, tx, tag, *overrides);
  EngineResult<Header> header = results::ok(Header{});
  if (resolved) {
    header = results::ok(std::move(resolved.value()));
  } else {
    auto resolving = stateHeader(api, std::move(tag));
    header = co_await resolving;
  }
  SVP_CO_TRY(header);
  const Header& h = header.value();
  if (early && early->state.stateRoot == h.stateRoot && hashesTo(h, early->state.hash)) {
    // None asked: the callee's state is held, or the call's past reads
    // were enough.
    if (!early->hints) {
      auto later = [engine = api->engine, m, at = early->state.at, tx = std::move(tx)] {
        return accessListHints(engine, m, at, tx);
      };
      co_return results::ok(EvmRunStart{h, execution_chain::StateHints::deferred(std::move(later))});
    }
    co_return results::ok(EvmRunStart{h, std::move(early->hints.value())});
  }
  dropEarly(early);
  if (!api->engine->evm)
    co_return results::err(engineError(EngineError::UnavailableDataError, "no fork schedule is known for chain id " +
                                                                              uint256::toString(api->engine->chainId)));
  // Started and left running: it only brings the callee's code into the
  // cache before the EVM asks for it; its outcome is not looked at. A
  // creation (no `to`) runs its own init code.
  const RtBlockIdentifier at = serverBlockId(*api->engine, h);
  // Judged before the warm-up below, which may fill the caches at once.
  const bool calleeWarm = tx.to && accountAndCodeCached(*api->engine, tx.to.value(), h.stateRoot);
  if (tx.to && !calleeCodeGiven && !calleeWarm) {  // held already: nothing to warm
    auto codeWarmUp = getCode(api->engine, tx.to.value(), at, h.stateRoot);
    (void)codeWarmUp;
  }
  // The server's access list only saves runs of a call whose state is
  // cold. Once the callee's account and code are proved at this block, or
  // the call's past reads were all it needed at the head before, it is
  // asked for only when the call goes on to read state the caches lack, or
  // beyond those reads: a call over cached state asks no server for
  // anything.
  if (calleeWarm || pastReadsOf(*api->engine, tx).enough) {
    auto later = [engine = api->engine, m, at, tx = std::move(tx)] { return accessListHints(engine, m, at, tx); };
    co_return results::ok(EvmRunStart{h, execution_chain::StateHints::deferred(std::move(later))});
  }
  co_return results::ok(EvmRunStart{h, accessListHints(api->engine, m, at, std::move(tx))});
}

// An execution that ran and failed, or could not start for the caller's
// arguments (a sender who cannot pay, gas above the cap): what execution
// servers answer, -32000 with the EVM's text.
inline constexpr int64_t kExecutionErrorCode = -32000;

ErrorTuple executionError(std::string msg) {
  std::string message = msg;
  return errorAnswered(EngineError::FrontendError, std::move(msg), kExecutionErrorCode, std::move(message));
}

// A run that could not be completed reaches the client by its kind: the
// caller's arguments as an execution error (the sender's funds in the text
// execution servers answer, unprefixed, so libraries know it), the run
// budget as a limit, and state no backend could prove as a
// VerificationError, unless every look-up that failed failed for want of a
// server's answer (`failures`): that is the error of any read no server
// answered, of the kind and backend the engine gave it (the error object a
// server may have answered is not passed on: it is no answer of the EVM's),
// and when no server was left to ask, that read's own text, unprefixed.
// A run refused because every EVM worker is busy answers as servers answer
// a limit (-32005), and one past its wall-clock bound as servers answer a
// time-out (-32000). None costs a backend its score here: a look-up's own
// failure has been paid for where it was met.
ErrorTuple evmError(std::string_view prefix, const execution_chain::CallError& e, const EvmLookupFailures& failures) {
  std::string msg = std::string(prefix) + e.message;
  switch (e.kind) {
    case execution_chain::CallErrorKind::busy:
    case execution_chain::CallErrorKind::timedOut: {
      ErrorTuple t = engineError(EngineError::FrontendError, e.message);
      const int64_t code = e.kind == execution_chain::CallErrorKind::busy ? kLimitExceededCode : kExecutionErrorCode;
      t.setRpcError(results::some(RpcErrorObject{code, e.message, {}}));
      return t;
    }
    case execution_chain::CallErrorKind::invalidRequest:
    case execution_chain::CallErrorKind::executionFailed:
    case execution_chain::CallErrorKind::reverted: return executionError(std::move(msg));
    case execution_chain::CallErrorKind::intrinsicGas:
    case execution_chain::CallErrorKind::gasAllowance:
    case execution_chain::CallErrorKind::insufficientFunds: return executionError(e.message);
    case execution_chain::CallErrorKind::runLimit: return limitError(std::move(msg));
    case execution_chain::CallErrorKind::stateUnavailable:
      if (const ErrorTuple* server = failures.serversOnly()) {
        // No server to ask at all: the text every read gets then.
        if (noEligibleBackend(*server)) return *server;
        ErrorTuple t{server->errType, std::string(prefix) + server->errMsg, server->backendIdx};
        t.penalized = server->penalized;
        // A run no server had the block for: the read at "latest" is run
        // again at the block that stands in (atHead).
        if (headLacked(*server)) t.cause = FailureCause::NoSuchBlock;
        return t;
      }
      break;
  }
  return engineError(EngineError::VerificationError, std::move(msg));
}

// A reverted execution answers as execution servers answer it: code 3, the
// EVM's text ("execution reverted", with ": <reason>" for an Error(string)
// revert) and the revert data, from which clients decode custom errors.
inline constexpr int64_t kExecutionRevertedCode = 3;

ErrorTuple revertError(const std::string& message, const Bytes& output) {
  ErrorTuple e = engineError(EngineError::FrontendError, message);
  e.setRpcError(results::some(RpcErrorObject{kExecutionRevertedCode, message, "\"" + utils::to0xHex(output) + "\""}));
  return e;
}

// The state one request's EVM runs on: the engine's proved look-ups, which
// also note in `failures` why any of them failed, under the caller's
// overrides.
execution_chain::AsyncEvmStateBackend evmState(const ApiRef& api, const EvmLookupFailuresRef& failures,
                                               const StateOverridesRef& overrides) {
  return withStateOverrides(toAsyncEvmStateBackend(api->engine, failures), overrides);
}

// The wall slots over which `lc` stays ready with the head it has now: its
// readiness (requireSynced) holds while the wall clock is in the finalized
// header's period, or the next one once its committee is known, and it
// reports no sync (syncingStatus) while the optimistic header is at most two
// slots behind. None when it is not ready now.
results::Opt<ShelfWindow> readyWindow(const LightClientEngine& lc) {
  if (requireSynced(lc).isErr() || !lc.lcStore || !lc.getBeaconTime) return results::none();
  if (!optimisticHeaderVouchedFor(*lc.lcStore)) return results::none();
  constexpr uint64_t kPeriodSlots = beacon_chain::SLOTS_PER_EPOCH * beacon_chain::EPOCHS_PER_SYNC_COMMITTEE_PERIOD;
  const Slot finalized = getLCFinalizedSlot(lc);
  const Slot optimistic = getLCOptimisticSlot(lc);
  if (finalized >= UINT64_MAX / 2 || optimistic >= UINT64_MAX / 2) return results::none();
  const uint64_t period = beacon_chain::syncCommitteePeriod(finalized);
  const uint64_t lastPeriod = period + (nextSyncCommitteeKnown(lc) ? 1 : 0);
  ShelfWindow w;
  w.from = period * kPeriodSlots;
  w.until = std::min((lastPeriod + 1) * kPeriodSlots, optimistic + 3);
  w.clock = [time = lc.getBeaconTime, params = lc.timeParams] { return beacon_chain::slotOrZero(time(), params); };
  const uint64_t now = w.clock();
  if (now < w.from || now >= w.until) return results::none();
  return results::some(std::move(w));
}

// Puts a call's output the memo holds for `header` on the shelf, when
// `header` is the head "latest" resolves to now and the light client is
// ready. Runs in the turn the output was found or stored.
void shelve(Api& api, const Header& header, const std::string& call, const Bytes& output) {
  if (!api.shelf) return;
  const auto& head = api.engine->headerStore->latestHash;
  auto window = readyWindow(*api.sync);
  if (!head || !window) {
    api.shelf->clear();
    return;
  }
  if (!api.shelved || !sameHeader(api.shelved->first, header)) {
    auto hash = headerHash(header);
    if (!hash) return;
    api.shelved = results::some(std::make_pair(header, *hash));
  }
  // A call that ran on a head since left behind has nothing to add.
  if (api.shelved->second != *head || api.calls.find(header, call) == nullptr) return;
  api.shelf->put(*head, *window, call, output);
}

// `run(header)` at the verified header of the block `tag` names; at
// "latest" as every read of it goes (atHead): a run the servers lack the
// head's state for is run whole again at the block that stands in.
template <class T, class Run>
EngineFuture<T> runAt(ApiRef api, RtBlockIdentifier tag, Run run) {
  co_await orvane::raises<orvane::CancelledError>();
  auto engine = api->engine;
  if (auto anchors = snapshotAnchors(*engine))
    if (auto tagged = anchorOfTag(*anchors, tag); tagged && tagged->head && tagged->hash) {
      auto runHere = [api, run](Hash32 hash) -> EngineFuture<T> {
        co_await orvane::raises<orvane::CancelledError>();
        auto fetching = paid(api->engine, getTrustedHeader(api->engine, hash, HeaderTrust::Optimistic));
        auto header = co_await fetching;
        SVP_CO_TRY(header);
        auto running = run(std::move(header.value()));
        co_return co_await running;
      };
      auto running = atHead<T>(engine, *tagged->hash, std::move(runHere));
      co_return co_await running;
    }
  auto resolving = stateHeader(api, std::move(tag));
  auto header = co_await resolving;
  SVP_CO_TRY(header);
  auto running = run(std::move(header.value()));
  co_return co_await running;
}

// What was asked beside the header of a run (startEarly), for its first
// run only: a run again at another block asks anew.
using EarlyRef = std::shared_ptr<results::Opt<EarlyEvmStart>>;
results::Opt<EarlyEvmStart> takeEarly(const EarlyRef& early) { return std::exchange(*early, results::none()); }

void logReceived(EvmMethod m, const TransactionArgs& tx, const RtBlockIdentifier& tag,
                 const web3::StateOverrideSet& overrides, bool optimistic) {
  SVP_RECEIVED(methodName(m), ("tx", safeEncode(tx)), ("blockTag", safeEncode(tag)),
               ("stateOverrides", safeEncode(overrides)), ("optimisticStateFetch", optimistic));
}

// eth_call at the verified `header`: from the memo (`memoKey`) when it
// holds the call there, else run.
EngineFuture<Bytes> callAt(ApiRef api, TransactionArgs tx, RtBlockIdentifier tag, StateOverridesRef overrides,
                           bool optimistic, results::Opt<std::string> memoKey, results::Opt<EarlyEvmStart> early,
                           Header header) {
  if (memoKey) {
    // A call the memo holds at the block is answered from it: nothing is
    // asked for its run.
    if (const Bytes* held = api->calls.find(header, memoKey.value())) {
      dropEarly(early);
      SVP_RECEIVED("eth_call", ("tx", safeEncode(tx)), ("blockTag", safeEncode(tag)), ("memo", true));
      shelve(*api, header, memoKey.value(), *held);
      co_return results::ok(*held);
    }
  }
  logReceived(EvmMethod::Call, tx, tag, *overrides, optimistic);
  auto start = co_await prepareEvmRun(api, EvmMethod::Call, tx, std::move(tag), overrides,
                                      results::some(std::move(header)), std::move(early));
  SVP_CO_TRY(start);
  auto failures = std::make_shared<EvmLookupFailures>();
  auto r = co_await execution_chain::call(api->engine->evm, start.value().header, std::move(tx), optimistic,
                                          evmState(api, failures, overrides), std::move(start.value().hints));
  if (!r) co_return results::err(evmError("contract call failed -> ", r.error(), *failures));
  if (r.value().status == execution_chain::StatusCode::Revert)
    co_return results::err(revertError(r.value().error, r.value().output));
  // Out of gas, at whatever depth the EVM ran out, in the servers' words.
  if (r.value().status == execution_chain::StatusCode::OutOfGas) co_return results::err(executionError("out of gas"));
  if (!r.value().error.empty()) co_return results::err(executionError(r.value().error));
  if (memoKey) {
    api->calls.put(start.value().header, memoKey.value(), r.value().output);
    shelve(*api, start.value().header, memoKey.value(), r.value().output);
  }
  co_return results::ok(std::move(r.value().output));
}

EngineFuture<Bytes> ethCall(ApiRef api, TransactionArgs tx, RtBlockIdentifier tag, web3::StateOverrideSet set,
                            bool optimistic) {
  co_await orvane::raises<orvane::CancelledError>();
  // The same call on the same block has the same output, given again
  // without a run; one under overrides runs on state of the caller's
  // making and is not kept.
  results::Opt<std::string> memoKey = results::none();
  if (set.empty()) memoKey = api->calls.keyOf(tx, optimistic);
  auto early = std::make_shared<results::Opt<EarlyEvmStart>>();
  // Nothing is asked ahead for a call the memo holds at the anchor's block.
  const results::Opt<Hash32> anchor = anchorHashOf(*api->engine, tag);
  if (!memoKey || !anchor || !api->calls.holdsAt(*anchor, memoKey.value()))
    *early = startEarly(api, EvmMethod::Call, tx, tag, set);
  const StateOverridesRef overrides = std::make_shared<const web3::StateOverrideSet>(std::move(set));
  auto run = [api, tx, tag, overrides, optimistic, memoKey, early](Header header) {
    return callAt(api, tx, tag, overrides, optimistic, memoKey, takeEarly(early), std::move(header));
  };
  auto running = runAt<Bytes>(api, tag, std::move(run));
  co_return co_await running;
}

// createAccessList at the verified `header`.
EngineFuture<AccessListResult> accessListAt(ApiRef api, TransactionArgs tx, RtBlockIdentifier tag,
                                            StateOverridesRef overrides, bool optimistic,
                                            results::Opt<EarlyEvmStart> early, Header header) {
  logReceived(EvmMethod::CreateAccessList, tx, tag, *overrides, optimistic);
  auto start = co_await prepareEvmRun(api, EvmMethod::CreateAccessList, tx, std::move(tag), overrides,
                                      results::some(std::move(header)), std::move(early));
  SVP_CO_TRY(start);
  auto failures = std::make_shared<EvmLookupFailures>();
  auto r =
      co_await execution_chain::createAccessList(api->engine->evm, start.value().header, std::move(tx), optimistic,
                                                 evmState(api, failures, overrides), std::move(start.value().hints));
  if (!r) co_return results::err(evmError("access list calculation failed -> ", r.error(), *failures));
  AccessListResult out;
  out.accessList = std::move(r.value().accessList);
  out.error = std::move(r.value().error);
  out.gasUsed = Quantity{r.value().gasUsed};
  co_return results::ok(std::move(out));
}

EngineFuture<AccessListResult> ethCreateAccessList(ApiRef api, TransactionArgs tx, RtBlockIdentifier tag,
                                                   web3::StateOverrideSet set, bool optimistic) {
  co_await orvane::raises<orvane::CancelledError>();
  auto early =
      std::make_shared<results::Opt<EarlyEvmStart>>(startEarly(api, EvmMethod::CreateAccessList, tx, tag, set));
  const StateOverridesRef overrides = std::make_shared<const web3::StateOverrideSet>(std::move(set));
  auto run = [api, tx, tag, overrides, optimistic, early](Header header) {
    return accessListAt(api, tx, tag, overrides, optimistic, takeEarly(early), std::move(header));
  };
  auto running = runAt<AccessListResult>(api, tag, std::move(run));
  co_return co_await running;
}

// estimateGas at the verified `header`.
EngineFuture<Quantity> estimateAt(ApiRef api, TransactionArgs tx, RtBlockIdentifier tag, StateOverridesRef overrides,
                                  bool optimistic, results::Opt<EarlyEvmStart> early, Header header) {
  logReceived(EvmMethod::EstimateGas, tx, tag, *overrides, optimistic);
  auto start = co_await prepareEvmRun(api, EvmMethod::EstimateGas, tx, std::move(tag), overrides,
                                      results::some(std::move(header)), std::move(early));
  SVP_CO_TRY(start);
  auto failures = std::make_shared<EvmLookupFailures>();
  auto r = co_await execution_chain::estimateGas(api->engine->evm, start.value().header, std::move(tx), optimistic,
                                                 evmState(api, failures, overrides), std::move(start.value().hints));
  if (!r) {
    if (r.error().kind == execution_chain::CallErrorKind::reverted)
      co_return results::err(revertError(r.error().message, r.error().output));
    co_return results::err(evmError("gas estimation calculation failed -> ", r.error(), *failures));
  }
  co_return results::ok(Quantity{r.value()});
}

EngineFuture<Quantity> ethEstimateGas(ApiRef api, TransactionArgs tx, RtBlockIdentifier tag, web3::StateOverrideSet set,
                                      bool optimistic) {
  co_await orvane::raises<orvane::CancelledError>();
  auto early = std::make_shared<results::Opt<EarlyEvmStart>>(startEarly(api, EvmMethod::EstimateGas, tx, tag, set));
  const StateOverridesRef overrides = std::make_shared<const web3::StateOverrideSet>(std::move(set));
  auto run = [api, tx, tag, overrides, optimistic, early](Header header) {
    return estimateAt(api, tx, tag, overrides, optimistic, takeEarly(early), std::move(header));
  };
  auto running = runAt<Quantity>(api, tag, std::move(run));
  co_return co_await running;
}

// ---- the table ----

EngineFuture<CountOrNull> uncleCountByHash(ApiRef api, Hash32 h) {
  return countIn(std::move(api), "eth_getUncleCountByBlockHash", "blockHash", byHash(h), BlockCount::Uncles);
}
EngineFuture<CountOrNull> uncleCountByNumber(ApiRef api, RtBlockIdentifier t) {
  return countIn(std::move(api), "eth_getUncleCountByBlockNumber", "blockTag", std::move(t), BlockCount::Uncles);
}
EngineFuture<CountOrNull> txCountByHash(ApiRef api, Hash32 h) {
  return countIn(std::move(api), "eth_getBlockTransactionCountByHash", "blockHash", byHash(h),
                 BlockCount::Transactions);
}
EngineFuture<CountOrNull> txCountByNumber(ApiRef api, RtBlockIdentifier t) {
  return countIn(std::move(api), "eth_getBlockTransactionCountByNumber", "blockTag", std::move(t),
                 BlockCount::Transactions);
}
EngineFuture<TransactionObjectRef> txByHashAndIndex(ApiRef api, Hash32 h, Quantity i) {
  return txAtIndex(std::move(api), "eth_getTransactionByBlockHashAndIndex", "blockHash", byHash(h), i);
}
EngineFuture<TransactionObjectRef> txByNumberAndIndex(ApiRef api, RtBlockIdentifier t, Quantity i) {
  return txAtIndex(std::move(api), "eth_getTransactionByBlockNumberAndIndex", "blockTag", std::move(t), i);
}
EngineFuture<std::string> installFilter(ApiRef api, FilterOptions filter) {
  return newFilter(std::move(api), std::move(filter), {}, {});
}

// The rows of the table, each one method's query bound to the API it runs
// on; a request's parameters are decoded as the query's types (see
// servedMethod).
struct MethodTable {
  ApiRef api;
  VerifiedMethods rows;

  // A method answered from verified data: refused while the light client
  // is not ready.
  template <class R, class... A, class... N>
  void row(std::string_view name, EngineFuture<R> (*query)(ApiRef, A...), N... paramNames) {
    std::function<EngineFuture<R>(A...)> bound = [api = api, query](A... a) {
      return whenReady(api, query, std::move(a)...);
    };
    rows.push_back(servedMethod(name, std::move(bound), paramNames...));
  }
  // One of the three call methods, on their parameters.
  template <class R>
  void callRow(std::string_view name,
               EngineFuture<R> (*query)(ApiRef, TransactionArgs, RtBlockIdentifier, web3::StateOverrideSet, bool)) {
    const auto& n = served::kCallParamNames;
    row(name, query, n[0], n[1], n[2], n[3], n[4]);
  }
  // A method answered whether the light client is ready or not.
  template <class R, class... A, class... N>
  void anytime(std::string_view name, EngineFuture<R> (*query)(ApiRef, A...), N... paramNames) {
    std::function<EngineFuture<R>(A...)> bound = [api = api, query](A... a) { return query(api, std::move(a)...); };
    rows.push_back(servedMethod(name, std::move(bound), paramNames...));
  }
};

// The served methods in registration order: wire name, query, the names of
// the parameters a request gives.
VerifiedMethods methodTable(ApiRef api) {
  MethodTable t{std::move(api), {}};
  t.anytime("eth_chainId", chainId);
  t.row("eth_blockNumber", blockNumber);
  t.anytime("eth_syncing", syncing);
  t.row("eth_getBalance", getBalance, "address", "quantityTag");
  t.row("eth_getStorageAt", getStorage, "address", "slot", "quantityTag");
  t.row("eth_getTransactionCount", getTransactionCount, "address", "quantityTag");
  t.row("eth_getCode", getCodeAt, "address", "quantityTag");
  t.row("eth_getProof", getProof, "address", "storageKeys", "quantityTag");
  t.row("eth_getBlockByHash", blockByHash, "blockHash", "fullTransactions");
  t.row("eth_getBlockByNumber", blockByNumber, "blockTag", "fullTransactions");
  t.row("eth_getUncleCountByBlockNumber", uncleCountByNumber, "blockTag");
  t.row("eth_getUncleCountByBlockHash", uncleCountByHash, "blockHash");
  t.row("eth_getBlockTransactionCountByNumber", txCountByNumber, "blockTag");
  t.row("eth_getBlockTransactionCountByHash", txCountByHash, "blockHash");
  t.row("eth_getTransactionByBlockNumberAndIndex", txByNumberAndIndex, "blockTag", "index");
  t.row("eth_getTransactionByBlockHashAndIndex", txByHashAndIndex, "blockHash", "index");
  t.callRow("eth_call", ethCall);
  t.callRow("eth_createAccessList", ethCreateAccessList);
  t.callRow("eth_estimateGas", ethEstimateGas);
  t.row("eth_getTransactionByHash", txByHash, "txHash");
  t.row("eth_getBlockReceipts", blockReceipts, "blockTag");
  t.row("eth_getTransactionReceipt", txReceipt, "txHash");
  t.row("eth_getLogs", ethGetLogs, "filterOptions");
  t.row("eth_newFilter", installFilter, "filterOptions");
  t.row("eth_uninstallFilter", uninstallFilter, "filterId");
  t.row("eth_getFilterLogs", filterLogs, "filterId");
  t.row("eth_getFilterChanges", filterChanges, "filterId");
  t.row("eth_blobBaseFee", blobBaseFee);
  t.row("eth_gasPrice", gasPrice);
  t.row("eth_maxPriorityFeePerGas", maxPriorityFee);
  t.row("eth_feeHistory", feeHistory, "blockCount", "newestBlock", "rewardPercentiles");
  t.row("eth_sendRawTransaction", sendRawTransaction, "txBytes");
  return std::move(t.rows);
}

// Empties the shelf when the head moves.
class ShelfHeadWatch final : public HeadListener {
 public:
  explicit ShelfHeadWatch(std::weak_ptr<CallShelf> shelf) : shelf_(std::move(shelf)) {}
  void onNewHead(const Hash32&) override {
    if (auto s = shelf_.lock()) s->clear();
  }

 private:
  std::weak_ptr<CallShelf> shelf_;
};

// A tag "latest" resolves to (see getVerifiedHeader).
bool resolvesToLatest(const RtBlockIdentifier& tag) {
  if (tag.kind != web3::BlockIdentifierKind::bidAlias) return false;
  const std::string alias = utils::toLowerAscii(tag.alias);
  return alias == "latest" || alias == "pending";
}

// The answer the router gives `request` when it is one eth_call without
// overrides on "latest" whose output is on the shelf; none for anything
// else. Its parameters are decoded by the row's own decoders, which read
// nothing but their text.
std::optional<std::string> answerFromShelf(const CallShelf& shelf, const CallMemo& keys,
                                           const json_rpc::RequestBatchRx& request) {
  const json_rpc::RequestRx2& req = request.single;
  if (request.kind != json_rpc::ReBatchKind::rbkSingle || !req.id || req.method != "eth_call") return std::nullopt;
  served::CallParams params;
  try {
    served::decodeParams(served::kCallParamNames, req.params, params,
                         std::make_index_sequence<std::tuple_size_v<served::CallParams>>{});
  } catch (...) {
    // Whatever the router makes of it, it is the router's to answer.
    return std::nullopt;
  }
  // Named references, not a structured binding: the log macro's lambda
  // captures them.
  const auto& tx = std::get<0>(params);
  const auto& tag = std::get<1>(params);
  const auto& overrides = std::get<2>(params);
  const auto& optimistic = std::get<4>(params);
  if ((tag && !resolvesToLatest(*tag)) || (overrides && !overrides->empty())) return std::nullopt;
  auto key = keys.keyOf(tx, optimistic.get(true));
  if (!key) return std::nullopt;
  auto output = shelf.find(key.value());
  if (!output) return std::nullopt;
  SVP_RECEIVED("eth_call", ("tx", safeEncode(tx)), ("blockTag", safeEncode(tag ? *tag : web3::blockId("latest"))),
               ("memo", true));
  json_rpc::ResponseTx resp;
  resp.kind = json_rpc::ResponseKind::rkResult;
  resp.result = served::bytesResult(*output);
  resp.id = *req.id;
  return json_rpc::encodeResponse(resp);
}

}  // namespace

SyncingStatus syncingStatus(const LightClientEngine& lc) {
  SyncingStatus st;
  st.syncing = true;
  if (!lc.getBeaconTime || !lc.lcStore || lc.lcStore->kind() == beacon_chain::LCF::None) return st;
  st.startingBlock = Quantity{lc.startingBlock.valueOr(uint64_t{0})};
  // An optimistic header held back from the header store is not followed
  // yet: "latest" is still the finalized one.
  const bool vouched = optimisticHeaderVouchedFor(*lc.lcStore);
  st.currentBlock = Quantity{lcBlockNumber(lc, !vouched).valueOr(uint64_t{0})};
  if (!vouched || requireSynced(lc).isErr()) return st;
  // A slot's optimistic update comes with the next slot's sync committee
  // messages, a third of a slot in: until then the head is two slots back
  // without trailing.
  st.syncing = getLCOptimisticSlot(lc) + 2 < wallSlot(lc);
  return st;
}

VerifiedApi::VerifiedApi(EngineRef engine, LightClientEngineRef syncEngine, FilterStoreRef filters,
                         std::shared_ptr<PendingNoncesJournal> relayed) {
  if (!filters) filters = std::make_shared<FilterStore>();
  if (!filters->randomBytes) filters->randomBytes = osRandomBytes;
  api_ = std::make_shared<Api>();
  api_->engine = std::move(engine);
  api_->sync = std::move(syncEngine);
  api_->filters = std::move(filters);
  if (relayed) api_->relayed.keepIn(std::move(relayed));
  methods_ = methodTable(api_);
}

VerifiedApi::~VerifiedApi() = default;

std::function<std::optional<std::string>(const json_rpc::RequestBatchRx&)> VerifiedApi::callAnswerer() {
  Api& api = *api_;
  if (!api.shelf) {
    api.shelf = std::make_shared<CallShelf>();
    std::weak_ptr<CallShelf> weak = api.shelf;
    auto clear = [weak] {
      if (auto s = weak.lock()) s->clear();
    };
    api.headWatch = std::make_shared<ShelfHeadWatch>(weak);
    api.engine->headerStore->addHeadListener(api.headWatch);
    if (api.sync) {
      api.syncWatch = std::make_shared<const std::function<void()>>(clear);
      api.sync->changeWatchers.push_back(api.syncWatch);
    }
    api.calls.onDrop = clear;
  }
  auto shelf = std::const_pointer_cast<const CallShelf>(api.shelf);
  auto keys = std::make_shared<const CallMemo>(api.calls.limits());
  return [shelf, keys](const json_rpc::RequestBatchRx& request) { return answerFromShelf(*shelf, *keys, request); };
}

size_t VerifiedApi::shelvedBytes() const { return api_->shelf ? api_->shelf->bytes() : 0; }

EngineFuture<std::string> VerifiedApi::newFilterFor(std::string party, std::string session, FilterOptions o) {
  return whenReady(api_, newFilter, std::move(o), std::move(party), std::move(session));
}
void VerifiedApi::dropClientFilters(const std::string& session) { api_->filters->items.eraseSession(session); }

ExecutionApiFrontendRef getExecutionApiFrontend(EngineRef engine, LightClientEngineRef syncEngine,
                                                FilterStoreRef filters, std::shared_ptr<PendingNoncesJournal> relayed) {
  return std::make_shared<VerifiedApi>(std::move(engine), std::move(syncEngine), std::move(filters),
                                       std::move(relayed));
}

}  // namespace verified_proxy
