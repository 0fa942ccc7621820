#include "verified_proxy/engine/named_blocks.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "orvane/combinators.hpp"
#include "results/try.hpp"
#include "verified_proxy/engine/asked_ahead.hpp"
#include "verified_proxy/engine/blocks.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"
#include "verified_proxy/engine/transactions.hpp"

namespace verified_proxy {

using results::err;
using results::none;
using results::ok;
using results::Opt;

namespace {

// The block a server named for a transaction: its hash and the number it
// gave (neither trusted), and the index of that server.
struct NamedBlock {
  Hash32 hash;
  Opt<uint64_t> number;
  int64_t idx = -1;
};

// The block `link` proves, with its receipts when `withReceipts`, from what
// was asked of it by number ahead of the proof; `header`, when known, is
// its header.
EngineFuture<BlockReceipts> provedAsked(EngineRef engine, BlockLink link, Opt<Header> header,
                                        Ahead<Attributed<BlockObjectRef>> blk, Ahead<Attributed<ReceiptList>> rxs,
                                        bool withReceipts) {
  co_await orvane::raises<orvane::CancelledError>();
  if (withReceipts) {
    auto binding = getBlockReceiptsAsked(engine, link, std::move(header), std::move(blk), std::move(rxs));
    co_return co_await binding;
  }
  // A block kept meanwhile is its own answer.
  if (auto kept = engine->verifiedBlocks.block(link.hash)) co_return ok(BlockReceipts{*kept, nullptr});
  auto plain = [engine, hash = link.hash, trust = link.trust] { return getCachedBlock(engine, hash, trust); };
  auto taking = take(engine, std::move(blk), AskedBlock{engine, link}, std::move(plain));
  auto block = co_await taking;
  SVP_CO_TRY(block);
  cacheBlock(*engine, *block);
  co_return ok(BlockReceipts{std::move(*block), nullptr});
}

// The block `named`, proved canonical, with its receipts when
// `withReceipts`; none while it lies above the verified head (not known
// yet). Nothing of it is taken before its proof holds, and it is asked by
// the number named, never by the server's hash: a block the server made up
// is not downloaded before its proof fails. With `ahead` (the first read of
// a transaction, not one asked again) the proof and the block (and its
// receipts) by that number go in one trip: from the held anchors, the walk
// to that number (linkFromHeld), whose hash is the block's once it is the
// one named; when the chain's block of that number is another that lists
// the transaction, the block named is off the chain, the server's wrong
// answer. Otherwise the block named is proved by its hash
// (getCanonicalHeader), its header and the walk from the anchor above the
// number asked beside the block by that number, and what was asked by
// number taken once the proof holds.
EngineFuture<Opt<BlockReceipts>> proveNamedBlock(EngineRef engine, NamedBlock named, Hash32 txHash, bool withReceipts,
                                                 bool ahead) {
  co_await orvane::raises<orvane::CancelledError>();
  Ahead<Attributed<BlockObjectRef>> blk;
  Ahead<Attributed<ReceiptList>> rxs;
  const auto askByNumber = [&] {
    const RtBlockIdentifier at = web3::blockId(*named.number);
    blk = askAhead(engine, BackendCapability::GetBlockByNumber,
                   [at](ExecutionApiBackend& b) { return b.eth_getBlockByNumber(at, true); });
    if (withReceipts)
      rxs = askAhead(engine, BackendCapability::GetBlockReceipts,
                     [at](ExecutionApiBackend& b) { return b.eth_getBlockReceipts(at); });
  };
  if (ahead && named.number && !engine->headerStore->get(named.hash, HeaderTrust::None) &&
      !engine->verifiedBlocks.block(named.hash)) {
    const uint64_t number = *named.number;
    if (auto link = linkFromHeld(engine, number)) {
      askByNumber();
      auto walking = std::move(link->hash);
      auto walked = co_await walking;
      // Below the chain's first block no block is linked to.
      if (walked && *walked != Hash32{}) {
        BlockLink chain{number, *walked, number, link->trust, none()};
        if (*walked == named.hash) {
          auto proving = provedAsked(engine, chain, none(), std::move(blk), std::move(rxs), withReceipts);
          auto proved = co_await proving;
          SVP_CO_TRY(proved);
          co_return ok(Opt<BlockReceipts>(ok(std::move(*proved))));
        }
        // The chain's block of that number is another: once it proves to
        // list the transaction, the block named is off the chain.
        rxs.letGo();
        chain.listing = ok(txHash);
        auto judging = take(engine, std::exchange(blk, {}), AskedBlock{engine, chain}, leftToTheRead<BlockObjectRef>());
        auto listing = co_await judging;
        if (listing) {
          cacheBlock(*engine, *listing);
          co_return err(offChainByNumber(named.idx));
        }
      }
      // Otherwise the block named is proved by its hash, below.
    } else {
      auto naming = getTrustedHeader(engine, named.hash, HeaderTrust::None);
      auto anchoring = anchorAt(engine, number);
      auto anchor = co_await anchoring;
      std::optional<EngineFuture<Hash32>> walking;
      if (anchor && *anchor) {
        walking = walkAhead(engine, (*anchor)->header, (*anchor)->trust, number);
        askByNumber();
      }
      // What getCanonicalHeader reads, held once these are in; their
      // failures are left for it to meet.
      auto namedHeader = orvane::join(naming);
      co_await namedHeader;
      if (walking) {
        auto walked = orvane::join(*walking);
        co_await walked;
      }
    }
  }
  auto locating = getCanonicalHeader(engine, named.hash);
  auto header = checkBackendResult(co_await locating, named.idx);
  SVP_CO_TRY(header);
  if (!*header) co_return ok(Opt<BlockReceipts>(none()));
  const uint64_t number = (*header)->number;
  const BlockLink link{named.number.valueOr(number), named.hash, number, HeaderTrust::None, none()};
  auto proving = provedAsked(engine, link, ok(std::move(**header)), std::move(blk), std::move(rxs), withReceipts);
  auto proved = co_await proving;
  SVP_CO_TRY(proved);
  co_return ok(Opt<BlockReceipts>(ok(std::move(*proved))));
}

// Where an answer by hash says its transaction stands.
struct Place {
  Opt<Hash32> blockHash;
  Opt<Quantity> blockNumber;
  Opt<Quantity> index;
};

// An answer by hash is answered from its verified block, whatever its
// server named of its place (its block, its number, its index): a server
// that named them other than the verified block answered wrong, and pays
// for it (`what`: the kind of answer, as the text names it).
void chargeMisnamed(RpcVerificationEngine& engine, std::string_view what, const Place& named, const Place& verified,
                    int64_t idx) {
  const auto misnamed = [](const auto& given, const auto& proved) { return given && given != proved; };
  if (!misnamed(named.blockHash, verified.blockHash) && !misnamed(named.blockNumber, verified.blockNumber) &&
      !misnamed(named.index, verified.index))
    return;
  applyPenalty(engine,
               verificationError(
                   "the " + std::string(what) + " names its block or its position other than its verified block", idx));
}

// A read by hash whose server's answer names the block to look in: `ask()`
// asks a server (its answer checked in its call step), `answer(claimed,
// idx, round)` answers from the block the claim names. When that block
// turns out wrong (it does not hold the transaction, or is off the chain),
// the read is asked once more (readAgain).
template <class T, class Ask, class Answer>
EngineFuture<T> askedByHash(EngineRef engine, BackendCapability cap, Ask ask, Answer answer) {
  co_await orvane::raises<orvane::CancelledError>();
  for (int round = 0;; ++round) {
    auto asking = ask();
    auto claimed = co_await asking;
    SVP_CO_TRY(claimed);
    if (!claimed->value) co_return ok(T{});
    auto answering = answer(std::move(claimed->value), claimed->backendIdx, round);
    auto answered = co_await answering;
    if (!answered && readAgain(*engine, cap, answered.error(), round)) continue;
    co_return answered;
  }
}

EngineFuture<TransactionObjectRef> verifiedTransaction(EngineRef engine, TransactionObjectRef claimed, int64_t idx,
                                                       int round) {
  co_await orvane::raises<orvane::CancelledError>();
  const Hash32 txHash = claimed->hash;
  BlockObjectRef blk;
  if (auto known = canonicalTxLocation(*engine, txHash)) {
    auto fetching = getCachedBlock(engine, known->blockHash);
    auto kept = co_await fetching;
    SVP_CO_TRY(kept);
    blk = std::move(*kept);
  } else {
    if (!claimed->blockHash) co_return ok(TransactionObjectRef{});
    Opt<uint64_t> number;
    if (claimed->blockNumber) number = ok(web3::toU64(*claimed->blockNumber));
    auto proving = proveNamedBlock(engine, NamedBlock{*claimed->blockHash, number, idx}, txHash, false, round == 0);
    auto proved = co_await proving;
    SVP_CO_TRY(proved);
    if (!*proved) co_return ok(TransactionObjectRef{});
    blk = std::move((*proved)->block);
  }
  for (const auto& entry : blk->transactions) {
    if (!entry.tx || entry.tx->hash != txHash) continue;
    chargeMisnamed(*engine, "transaction", {claimed->blockHash, claimed->blockNumber, claimed->transactionIndex},
                   {entry.tx->blockHash, entry.tx->blockNumber, entry.tx->transactionIndex}, idx);
    co_return ok(entry.tx);
  }
  co_return err(verificationError("the transaction is not in the block it names", idx));
}

EngineResult<ReceiptObjectRef> receiptOf(const BlockReceipts& bundle, const Hash32& txHash, int64_t idx) {
  const auto& txs = bundle.block->transactions;
  for (size_t i = 0; i < txs.size(); ++i)
    if (txs[i].tx && txs[i].tx->hash == txHash) return ok((*bundle.receipts)[i]);
  return err(verificationError("receipt couldn't be verified", idx));
}

EngineFuture<ReceiptObjectRef> verifiedReceipt(EngineRef engine, ReceiptObjectRef claimed, Hash32 txHash, int64_t idx,
                                               int round) {
  co_await orvane::raises<orvane::CancelledError>();
  const NamedBlock named{claimed->blockHash, ok(web3::toU64(claimed->blockNumber)), idx};
  auto proving = proveNamedBlock(engine, named, txHash, true, round == 0);
  auto proved = checkBackendResult(co_await proving, idx);
  SVP_CO_TRY(proved);
  if (!*proved) co_return ok(ReceiptObjectRef{});
  auto receipt = receiptOf(**proved, txHash, idx);
  SVP_CO_TRY(receipt);
  const web3::ReceiptObject& verified = **receipt;
  chargeMisnamed(*engine, "receipt", {ok(claimed->blockHash), ok(claimed->blockNumber), ok(claimed->transactionIndex)},
                 {ok(verified.blockHash), ok(verified.blockNumber), ok(verified.transactionIndex)}, idx);
  co_return receipt;
}

}  // namespace

EngineFuture<TransactionObjectRef> getVerifiedTransaction(EngineRef engine, TransactionObjectRef claimed, int64_t idx) {
  return verifiedTransaction(std::move(engine), std::move(claimed), idx, 0);
}

EngineFuture<TransactionObjectRef> getTransactionByHash(EngineRef engine, Hash32 txHash) {
  co_await orvane::raises<orvane::CancelledError>();
  // A transaction of a block kept whole on the light client's chain is
  // answered from it, bound there as any answer would be.
  if (auto known = canonicalTxLocation(*engine, txHash))
    if (auto kept = engine->verifiedBlocks.block(known->blockHash)) {
      const auto& txs = (**kept).transactions;
      if (known->index < txs.size() && txs[known->index].tx && txs[known->index].tx->hash == txHash)
        co_return ok(txs[known->index].tx);
    }
  const Deposits deposits = depositsOf(*engine);
  const auto check = [txHash, deposits](Attributed<TransactionObjectRef>& tx) -> EngineResult<TransactionObjectRef> {
    if (tx.value && tx.value->hash != txHash)
      return err(verificationError("the downloaded transaction hash doesn't match the requested transaction hash",
                                   tx.backendIdx));
    if (tx.value && !checkTxHash(*tx.value, txHash, deposits))
      return err(verificationError("the transaction doesn't hash to the provided hash", tx.backendIdx));
    return ok(std::move(tx.value));
  };
  auto ask = [engine, txHash, check] {
    return callVerified(
        engine, BackendCapability::GetTransactionByHash,
        [txHash](ExecutionApiBackend& b) { return b.eth_getTransactionByHash(txHash); }, check);
  };
  auto answer = [engine](TransactionObjectRef claimed, int64_t idx, int round) {
    return verifiedTransaction(engine, std::move(claimed), idx, round);
  };
  auto reading = askedByHash<TransactionObjectRef>(engine, BackendCapability::GetTransactionByHash, ask, answer);
  co_return co_await reading;
}

EngineFuture<ReceiptObjectRef> getTransactionReceipt(EngineRef engine, Hash32 txHash) {
  co_await orvane::raises<orvane::CancelledError>();
  if (auto known = canonicalTxLocation(*engine, txHash)) {
    if (auto rxs = engine->verifiedBlocks.receipts(known->blockHash)) co_return ok((**rxs)[known->index]);
    const Header header = *engine->headerStore->get(known->blockHash, HeaderTrust::Optimistic);
    auto fetching = getBlockReceipts(engine, header, known->blockHash);
    auto bundle = co_await fetching;
    SVP_CO_TRY(bundle);
    co_return receiptOf(*bundle, txHash, -1);
  }
  auto ask = [engine, txHash] {
    return callBackend(engine, BackendCapability::GetTransactionReceipt,
                       [txHash](ExecutionApiBackend& b) { return b.eth_getTransactionReceipt(txHash); });
  };
  auto answer = [engine, txHash](ReceiptObjectRef claimed, int64_t idx, int round) {
    return verifiedReceipt(engine, std::move(claimed), txHash, idx, round);
  };
  auto reading = askedByHash<ReceiptObjectRef>(engine, BackendCapability::GetTransactionReceipt, ask, answer);
  co_return co_await reading;
}

}  // namespace verified_proxy
