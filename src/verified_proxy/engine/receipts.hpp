#pragma once
// Receipts and logs proved against verified headers: a block's receipts are
// accepted when they rebuild to its receipts root, and answered with every
// field the root does not cover set from the verified block; the logs of a
// filter are those of the verified receipts of every block in its range,
// which the backend's answer must list exactly.

#include <vector>

#include "eth/bloom/bloom.hpp"
#include "verified_proxy/engine/blocks.hpp"
#include "verified_proxy/engine/headers.hpp"

namespace verified_proxy {

template <class V>
class Ahead;  // asked_ahead.hpp

EngineResult<eth::Receipt> toReceipt(const web3::ReceiptObject& rx, Deposits deposits);
EngineResult<std::vector<eth::Receipt>> toReceipts(std::span<const ReceiptObjectRef> rxs, Deposits deposits);
// The same of receipts read for what the root covers; their logs are moved
// into the rebuilt receipts.
EngineResult<std::vector<eth::Receipt>> toReceipts(std::span<results::Opt<web3::ReceiptContent>> rxs,
                                                   Deposits deposits);
std::vector<eth::Log> toLogs(std::span<const LogObject> logs);

// A filter's addresses and topics, each list sorted once for all the logs
// of a query, so that a log is matched by binary search. An empty list, like
// a null, admits anything.
class LogMatcher {
 public:
  LogMatcher(const web3::AddressOrList& addresses, std::span<const web3::TopicOrList> topics);
  bool matches(const eth::Log& log) const { return matches(log.address, log.topics); }
  bool matches(const Address& address, std::span<const Bytes32> logTopics) const;
  bool matchesTopics(std::span<const Bytes32> logTopics) const;

 private:
  template <class T>
  struct Admits {
    explicit Admits(const web3::SingleOrList<T>& filter);
    bool operator()(const T& value) const;
    std::vector<T> values;  // sorted; empty: anything
  };
  Admits<Address> addresses_;
  std::vector<Admits<Bytes32>> topics_;
};

bool matchTopics(std::span<const Bytes32> logTopics, std::span<const web3::TopicOrList> topics);
bool match(const eth::Log& log, const web3::AddressOrList& addresses, std::span<const web3::TopicOrList> topics);

// A filter's addresses and topics as the bloom bits each of them sets,
// hashed once for all the blocks of a range: whether a block of a given
// bloom may hold a log the filter matches. A bloom does not keep a topic's
// position, so a topic admitted at any position passes.
class BloomQuery {
 public:
  explicit BloomQuery(const FilterOptions& filter);
  bool mayMatch(const eth::Bloom& bloom) const;

 private:
  // Per position the filter narrows: the bits of each value it admits.
  std::vector<std::vector<eth::BloomBits>> positions_;
};

// The backend's receipts of the block of `header`, checked against its
// receipts root only.
EngineFuture<ReceiptObjects> getReceipts(EngineRef engine, Header header, RtBlockIdentifier blockTag);
EngineFuture<ReceiptObjects> getReceipts(EngineRef engine, RtBlockIdentifier blockTag);
EngineFuture<ReceiptObjects> getReceipts(EngineRef engine, Hash32 blockHash);

// A verified full block and its receipts, each receipt's transaction,
// sender, recipient, created contract, type, prices and gas used, and each
// log's block, transaction and position, set from the verified block.
struct BlockReceipts {
  BlockObjectRef block;
  ReceiptObjectsRef receipts;
};
// Those of the block `hash` whose verified header is `header`; kept in the
// engine's verified blocks while that header is on the light client's chain.
EngineFuture<BlockReceipts> getBlockReceipts(EngineRef engine, Header header, Hash32 hash);
// The same of a block whose receipts root is known without its header (the
// light client proved it for an anchor).
EngineFuture<BlockReceipts> getBlockReceipts(EngineRef engine, StateAt block);

// As getBlockReceipts, of the block `link` proves (blocks.hpp), from its
// block and receipts asked by number ahead of the proof (asked_ahead.hpp):
// each taken once it proves to be that block's (AskedBlock; receipts that
// rebuild its receipts root), else asked as getBlockReceipts asks them,
// the server of a wrong one paying for it. `header`, when known, is the
// block's header: its receipts are then taken beside the block.
EngineFuture<BlockReceipts> getBlockReceiptsAsked(EngineRef engine, BlockLink link, results::Opt<Header> header,
                                                  Ahead<Attributed<BlockObjectRef>> blk,
                                                  Ahead<Attributed<ReceiptList>> receipts);

// The receipts of the block `blockTag` names, bound as getBlockReceipts
// binds them; none above the verified head (not known yet) and for a hash
// no server has. A block named by a number whose hash is not held is asked
// by number with its receipts and the walk that proves it, all at once:
// the receipts are checked against the proved block's receipts root once
// it is in, and ones that fail it are paid for by their server and asked
// again.
EngineFuture<ReceiptList> findBlockReceipts(EngineRef engine, RtBlockIdentifier blockTag);

// On an L2, `blk` (a verified full block) with each deposit's nonce and
// receipt version set from the block's verified receipts, the only place
// they are; unchanged elsewhere, and where its deposits have them already.
// Deposits of the forks before receipt versions keep the nonce they carry.
EngineFuture<BlockObjectRef> withDepositNonces(EngineRef engine, BlockObjectRef blk);
// The same for one verified transaction of a verified block.
EngineFuture<TransactionObjectRef> withDepositNonce(EngineRef engine, TransactionObjectRef tx);

// The verified headers of blocks `from` to `top.number`, in ascending
// order: `top` (a verified header) last, the others by the parent hashes
// down from it, as the walk that proves them hands them over (a range may
// be longer than the header store holds).
// The walk's downloads are handed to `onRound` as they are proved. With
// ChainStart::EndsWalk a range that runs below the chain's first block, or
// below the first block any server holds, starts at that block.
// REQUIRES: from <= top.number.
EngineFuture<std::vector<Header>> headersDownTo(EngineRef engine, Header top, uint64_t from, WalkRound onRound = {},
                                                ChainStart start = ChainStart::Fails);

// What a log filter's range does where it runs past the verified head: it
// is refused, as execution servers refuse a query past their head, or it
// ends at the head, for a filter installed to wait for its blocks (a block
// not reached yet holds no log so far).
enum class PastHead : uint8_t { Refused, EndsAtHead };

// The refusals of a log filter that need no block, as execution servers
// answer them (-32602): a block hash together with a range, and a range of
// block numbers that ends before it starts.
EngineResult<void> checkFilterRange(const FilterOptions& filter);

// The filter with its range fixed to the numbers of verified blocks; one
// with a block hash unchanged. A number past the verified head is refused
// (-32602 "block range extends beyond current head block", the head named
// in the data), or with PastHead::EndsAtHead the range ends at the head.
EngineFuture<FilterOptions> resolveFilterTags(EngineRef engine, FilterOptions filter,
                                              PastHead pastHead = PastHead::Refused);
// The verified logs `filter` (resolved to block numbers, or with a block
// hash) matches, which `logObjs` must list exactly: the same logs, in order,
// none left out.
EngineFuture<std::vector<LogObject>> verifyLogs(EngineRef engine, FilterOptions filter, std::vector<LogObject> logObjs);
// The verified logs of a filter, checked (checkFilterRange) and resolved
// (resolveFilterTags) first. A range that ends before it starts once
// resolved is refused (-32602 "invalid block range params"); with
// PastHead::EndsAtHead it holds no log.
EngineFuture<std::vector<LogObject>> getLogs(EngineRef engine, FilterOptions filter,
                                             PastHead pastHead = PastHead::Refused);

}  // namespace verified_proxy
