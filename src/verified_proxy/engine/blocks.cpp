#include "verified_proxy/engine/blocks.hpp"

#include <array>
#include <optional>

#include "eth/keccak/keccak.hpp"
#include "eth/rlp/eth_rlp.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "orvane/combinators.hpp"
#include "results/try.hpp"
#include "verified_proxy/engine/accounts.hpp"
#include "verified_proxy/engine/asked_ahead.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"
#include "verified_proxy/engine/transactions.hpp"

namespace verified_proxy {

using results::err;
using results::none;
using results::ok;
using results::Opt;
using web3::BlockIdentifierKind;

namespace {

// The transactions of a full block, once they rebuild its transactions root.
EngineResult<std::vector<eth::Transaction>> rootedTransactions(const web3::BlockObject& blk, Deposits deposits) {
  auto txs = toTransactions(blk.transactions, deposits);
  SVP_TRY(txs);
  auto root = eth::orderedTrieRoot(std::span<const eth::Transaction>(*txs));
  if (!root || *root != blk.transactionsRoot)
    return err(verificationError("calculated tx trie root doesn't match the provided tx trie root"));
  return txs;
}

// Whether the header's withdrawalsRoot is the L2 message passer's storage
// root (an OP-stack block since Isthmus) rather than a root of withdrawals.
bool rootsMessagePasser(const RpcVerificationEngine& engine, const Header& header) {
  const auto& rules = engine.l2Rules;
  return rules && rules->isthmusTime && header.withdrawalsRoot && header.timestamp >= *rules->isthmusTime;
}

// A header that commits to withdrawals is answered with them: a block
// without its list is as wrong as one with a list that was altered. An L2
// block since Isthmus has none (its withdrawals leave through the message
// passer), and its root is proved apart (verifyMessagePasserRoot).
EngineResult<void> verifyWithdrawals(const RpcVerificationEngine& engine, const web3::BlockObject& blk) {
  if (!blk.withdrawalsRoot) return ok();
  if (rootsMessagePasser(engine, convHeader(blk))) {
    if (blk.withdrawals && !blk.withdrawals->empty())
      return err(verificationError("an L2 block since Isthmus lists withdrawals"));
    return ok();
  }
  if (!blk.withdrawals ||
      eth::orderedTrieRoot(std::span<const eth::Withdrawal>(*blk.withdrawals)) != *blk.withdrawalsRoot)
    return err(verificationError("Withdrawals within the block do not yield the same withdrawals root"));
  return ok();
}

const Hash32& emptyOmmersHash() {
  static const Hash32 h = eth::keccak256(std::span<const uint8_t>(std::array<uint8_t, 1>{0xc0}));
  return h;
}

// A block has at most two uncles: a longer list is no block's, and none
// of it is asked for.
constexpr size_t kMaxUncles = 2;

// Whether a block may list the uncles it lists, before their headers are
// asked for: none under the empty uncle hash, at most kMaxUncles.
EngineResult<void> verifyUncleCount(const web3::BlockObject& blk) {
  if (blk.sha3Uncles == emptyOmmersHash() && !blk.uncles.empty())
    return err(verificationError("the block lists uncles its header does not commit to"));
  if (blk.uncles.size() > kMaxUncles)
    return err(verificationError("the block lists more uncles than a block may have"));
  return ok();
}

// The RLP of a block's uncle list, once `uncles` (the headers a server gave
// for the uncles the block lists, in its order) are those its header
// commits to and the block lists their hashes.
EngineResult<std::vector<uint8_t>> verifiedUncleList(const web3::BlockObject& blk, std::span<const Header> uncles) {
  if (uncles.size() != blk.uncles.size())
    return err(verificationError("the block's uncle headers don't hash to its header's uncle hash"));
  eth::RlpDefaultWriter w;
  w.startList(uncles.size());
  for (size_t i = 0; i < uncles.size(); ++i) {
    auto bytes = eth::encode(uncles[i]);
    if (!bytes || eth::keccak256(std::span<const uint8_t>(*bytes)) != blk.uncles[i])
      return err(verificationError("an uncle hash the block lists is not its uncle header's hash"));
    w.appendRawBytes(*bytes);
  }
  std::vector<uint8_t> list = w.finish();
  if (eth::keccak256(std::span<const uint8_t>(list)) != blk.sha3Uncles)
    return err(verificationError("the block's uncle headers don't hash to its header's uncle hash"));
  return ok(std::move(list));
}

// The length of the block's RLP encoding (header, transactions, uncles,
// withdrawals), which is what "size" reports; `uncleList` is the length of
// the encoded uncle list.
uint64_t blockSize(const Header& header, std::span<const eth::Transaction> txs, uint64_t uncleList,
                   const web3::BlockObject& blk) {
  auto headerBytes = eth::encode(header);
  uint64_t payload = headerBytes ? headerBytes->size() : 0;
  uint64_t txList = 0;
  for (const auto& tx : txs) {
    auto bytes = eth::encode(tx);
    const uint64_t n = bytes ? bytes->size() : 0;
    // A typed transaction sits in the block as a byte string.
    txList += tx.txType == eth::TxType::TxLegacy ? n : eth::rlpHeaderSize(n) + n;
  }
  payload += eth::rlpHeaderSize(txList) + txList;
  payload += uncleList;
  if (header.withdrawalsRoot) {
    uint64_t list = 0;
    if (blk.withdrawals)
      for (const auto& w : *blk.withdrawals) list += eth::encode(w).size();
    payload += eth::rlpHeaderSize(list) + list;
  }
  return eth::rlpHeaderSize(payload) + payload;
}

// The checks of a downloaded block's uncles (`uncles`: the headers its
// server gave for those it lists) and, with full transactions (`txs`:
// those that rebuilt its transactions root, see BlockChecks), every field
// of the answer set from verified data: each transaction rebuilt from what
// its hash covers, with its sender, the price it paid and its place in the
// block, and the block's size computed. A total difficulty cannot be
// checked against anything and is left out; only a header that commits to
// withdrawals carries them.
EngineResult<void> bindBody(web3::BlockObject& blk, bool fullTransactions, std::span<const Header> uncles,
                            std::span<const eth::Transaction> txs) {
  // The header hash was taken with zero bytes for a nonce left out: that is
  // the nonce it covers, and the block is sealed, not one still being built.
  if (!blk.nonce) blk.nonce = ok(eth::Bytes8{});
  auto uncleList = verifiedUncleList(blk, uncles);
  SVP_TRY(uncleList);
  if (!fullTransactions) return ok();
  const Header header = convHeader(blk);
  TxPlace place;
  place.blockHash = blk.hash;
  place.blockNumber = header.number;
  place.blockTimestamp = header.timestamp;
  place.baseFee = header.baseFeePerGas;
  for (size_t i = 0; i < txs.size(); ++i) {
    place.index = i;
    auto bound = bindTransaction(*blk.transactions[i].tx, txs[i], place);
    if (!bound) return bound;
  }
  if (!header.withdrawalsRoot) blk.withdrawals = none();
  blk.totalDifficulty = none();
  blk.size = static_cast<web3::Quantity>(blockSize(header, txs, uncleList->size(), blk));
  return ok();
}

// A block its server gave, once the call step's check (BlockChecks) has
// found it to be the block asked for, with the transactions that rebuilt
// its transactions root when it came with them; no block where the server
// has none and none is an answer.
struct CheckedBlock {
  BlockObjectRef blk;
  std::vector<eth::Transaction> txs;
};

// The call step's check of a downloaded block: the block asked for
// (BlockAsked), whose uncle count, withdrawals root and, with full
// transactions, transactions root hold; so that a wrong answer is asked of
// another server and paid for by its own. What needs other answers (the
// headers of its uncles, the chain it is on, an L2 message passer's proof)
// is proved after the step.
struct BlockChecks {
  const RpcVerificationEngine* engine;  // alive while the step runs
  BlockAsked asked;
  bool fullTransactions;
  IfMissing missing;

  EngineResult<CheckedBlock> operator()(Attributed<BlockObjectRef>& got) const {
    if (!got.value) {
      if (missing == IfMissing::Fail) return err(noSuchBlock(got.backendIdx));
      return ok(CheckedBlock{});
    }
    const web3::BlockObject& blk = *got.value;
    if (auto matched = asked.matches(blk); !matched) return err(matched.error());
    if (auto counted = verifyUncleCount(blk); !counted) return err(counted.error());
    if (auto w = verifyWithdrawals(*engine, blk); !w) return err(w.error());
    CheckedBlock out{std::move(got.value), {}};
    if (fullTransactions) {
      auto txs = rootedTransactions(*out.blk, depositsOf(*engine));
      SVP_TRY(txs);
      out.txs = std::move(*txs);
    }
    return ok(std::move(out));
  }
};

EngineFuture<Attributed<CheckedBlock>> downloadChecked(EngineRef engine, BlockAsked asked, bool fullTransactions,
                                                       IfMissing missing) {
  const BackendCapability cap = asked.capability();
  const BlockChecks checks{engine.get(), asked, fullTransactions, missing};
  return callVerified(
      std::move(engine), cap, [=](ExecutionApiBackend& b) { return askBlock(b, asked, fullTransactions); }, checks);
}

}  // namespace

EngineResult<void> verifyBlock(const RpcVerificationEngine& engine, const web3::BlockObject& blk,
                               bool fullTransactions) {
  if (fullTransactions) {
    auto txs = rootedTransactions(blk, depositsOf(engine));
    SVP_TRY(txs);
  }
  return verifyWithdrawals(engine, blk);
}

EngineResult<std::vector<Hash32>> rootedTxHashes(const RpcVerificationEngine& engine,
                                                 std::span<const web3::TxOrHash> listed,
                                                 const Hash32& transactionsRoot) {
  auto txs = toTransactions(listed, depositsOf(engine));
  SVP_TRY(txs);
  auto root = eth::orderedTrieRoot(std::span<const eth::Transaction>(*txs));
  if (!root || *root != transactionsRoot)
    return err(verificationError("calculated tx trie root doesn't match the provided tx trie root"));
  std::vector<Hash32> hashes;
  hashes.reserve(txs->size());
  for (const eth::Transaction& tx : *txs) {
    auto h = eth::computeRlpHash(tx);
    if (!h) return err(verificationError("a transaction has no encoding: " + results::textOf(h.error())));
    hashes.push_back(*h);
  }
  return ok(std::move(hashes));
}

EngineFuture<void> verifyMessagePasserRoot(EngineRef engine, Header header) {
  co_await orvane::raises<orvane::CancelledError>();
  if (!rootsMessagePasser(*engine, header)) co_return ok();
  auto proving = getAccount(engine, engine->l2Rules->messagePasser, header.number, header.stateRoot);
  auto passer = co_await proving;
  SVP_CO_TRY(passer);
  if (passer->storageRoot != *header.withdrawalsRoot)
    co_return err(verificationError("the block's withdrawals root is not the message passer's storage root"));
  co_return ok();
}

namespace {

// The headers of the `count` uncles the block `blockHash` lists, as backend
// `idx`, the server of the block, serves them: asked of that server, so
// that what they fail to prove is its fault alone. A server that has no
// header for an uncle it lists lies about the list.
EngineFuture<std::vector<Header>> uncleHeaders(EngineRef engine, Hash32 blockHash, size_t count, int64_t idx) {
  co_await orvane::raises<orvane::CancelledError>();
  std::vector<EngineFuture<BlockObjectRef>> asked;
  asked.reserve(count);
  for (size_t i = 0; i < count; ++i)
    asked.push_back(callAt(engine, idx, [=](ExecutionApiBackend& b) {
      return b.eth_getUncleByBlockHashAndIndex(blockHash, web3::Quantity{i});
    }));
  co_await orvane::allFutures(asked);
  std::vector<Header> headers;
  headers.reserve(count);
  for (auto& f : asked) {
    if (!f.completed())
      co_return err(ErrorTuple{EngineError::BackendFetchError, "an uncle header download failed", idx});
    auto got = f.value();
    if (!got) {
      // Said as this block's failure: the server's own error object answers
      // another call than the client's, and lowers no score (the call step
      // has judged it).
      ErrorTuple e = std::move(got).error();
      std::string why = e.rpcError() ? e.rpcError()->message : e.errMsg;
      if (e.rpcError()) {
        e.errType = EngineError::BackendFetchError;
        e.setRpcError(none());
        e.penalized = true;
      }
      e.errMsg = "the backend did not serve the block's uncle headers: " + why;
      co_return err(std::move(e));
    }
    if (!*got) co_return err(verificationError("the backend has no header of an uncle the block lists", idx));
    headers.push_back(convHeader(**got));
  }
  co_return ok(std::move(headers));
}

// The rest of the checks of the block `checked` that backend `idx` gave,
// once the call step found it the one asked for: its uncles' headers,
// asked of that backend, and its body bound (bindBody), and an L2 block's
// message passer root.
EngineFuture<BlockObjectRef> checkBody(EngineRef engine, CheckedBlock checked, bool fullTransactions, int64_t idx) {
  co_await orvane::raises<orvane::CancelledError>();
  BlockObjectRef blk = std::move(checked.blk);
  auto fetching = uncleHeaders(engine, blk->hash, blk->uncles.size(), idx);
  auto uncles = co_await fetching;
  SVP_CO_TRY(uncles);
  auto bound = checkBackendResult(bindBody(*blk, fullTransactions, *uncles, checked.txs), idx);
  SVP_CO_TRY(bound);
  auto passing = verifyMessagePasserRoot(engine, convHeader(*blk));
  auto passed = co_await passing;
  SVP_CO_TRY(passed);
  co_return ok(std::move(blk));
}

EngineResult<BlockObjectRef> missingBlock(IfMissing missing, int64_t idx) {
  if (missing == IfMissing::AnswerNone) return ok(BlockObjectRef{});
  return err(noSuchBlock(idx));
}

// The block of a trusted hash, checked (BlockChecks, checkBody), its header
// then stored with `trust`. A block whose uncles' headers prove it wrong is
// asked once more (readAgain).
EngineFuture<BlockObjectRef> fetchTrustedBlock(EngineRef engine, Hash32 hash, HeaderTrust trust, bool fullTransactions,
                                               IfMissing missing) {
  co_await orvane::raises<orvane::CancelledError>();
  for (int round = 0;; ++round) {
    auto downloading = downloadChecked(engine, BlockAsked::trusted(hash), fullTransactions, missing);
    auto answer = co_await downloading;
    SVP_CO_TRY(answer);
    const int64_t idx = answer->backendIdx;
    if (!answer->value.blk) co_return missingBlock(missing, idx);
    auto checking = checkBody(engine, std::move(answer->value), fullTransactions, idx);
    auto checked = co_await checking;
    if (!checked && readAgain(*engine, BackendCapability::GetBlockByHash, checked.error(), round)) continue;
    SVP_CO_TRY(checked);
    engine->headerStore->put(convHeader(**checked), hash, trust);
    // Kept for the next read of it while it is on the light client's chain.
    if (fullTransactions) cacheBlock(*engine, *checked);
    co_return checked;
  }
}

// The anchor a block below it is proved from: its number and parent hash
// are what its walk needs; its header, when not at hand, is fetched only
// where the proof needs more than the walk (an answer asked again).
struct BlockAnchor {
  HeldAnchor held;
  Opt<Header> header;
};

BlockAnchor anchorOf(const Header& anchor, HeaderTrust trust) {
  return BlockAnchor{HeldAnchor{anchor.number, headerHash(anchor).valueOr(Hash32{}), anchor.parentHash, trust},
                     ok(anchor)};
}

// The block of a number beside the walk that proved `hash` there, checked
// alone in its call step (BlockChecks): that block's header stored with
// `trust`, its uncles' headers and the rest of it then checked
// (checkBody). Another block of the number is off the anchor's chain (a
// fork its server follows, or one it made up), a wrong answer.
EngineFuture<BlockObjectRef> linkedBlock(EngineRef engine, Attributed<CheckedBlock> got, Hash32 hash, HeaderTrust trust,
                                         bool fullTransactions) {
  co_await orvane::raises<orvane::CancelledError>();
  const int64_t idx = got.backendIdx;
  if (!got.value.blk) co_return err(notTaken("no block of that number"));
  if (got.value.blk->hash != hash) co_return err(offChainByNumber(idx));
  engine->headerStore->put(convHeader(*got.value.blk), hash, trust);
  auto checking = checkBody(engine, std::move(got.value), fullTransactions, idx);
  auto checked = co_await checking;
  // Kept for the next read of it while it is on the light client's chain.
  if (checked && fullTransactions) cacheBlock(*engine, *checked);
  co_return checked;
}

// The take's rule of a block asked by number beside its walk (linkedBlock).
struct LinkedBlock {
  EngineRef engine;
  Hash32 hash;
  HeaderTrust trust;
  bool fullTransactions;
  EngineFuture<BlockObjectRef> operator()(Attributed<CheckedBlock> got) const {
    return linkedBlock(engine, std::move(got), hash, trust, fullTransactions);
  }
};

// The block `asked` names below the verified `anchor`: checked in the call
// step (BlockChecks), its header then proved on the anchor's chain, the
// rest of it checked after (checkBody). A block asked by number goes
// beside the walk that proves it and is taken once the walk is in
// (linkedBlock); without a walk, one that the proof finds off the chain,
// or one whose uncles' headers prove it wrong, is asked once more
// (readAgain); a hash the client names that is off the chain is no
// server's fault, and is not.
EngineFuture<BlockObjectRef> fetchBlock(EngineRef engine, BlockAnchor anchor, BlockAsked asked, bool fullTransactions,
                                        IfMissing missing) {
  co_await orvane::raises<orvane::CancelledError>();
  const BackendCapability cap = asked.capability();
  const HeaderTrust trust = anchor.held.trust;
  // The walk asks its headers by number too, in the same trip as the block.
  auto walking = asked.by == BlockAsked::By::Number ? walkAhead(engine, anchor.held, asked.number) : std::nullopt;
  if (walking) {
    auto blk = askAhead(downloadChecked(engine, asked, fullTransactions, missing));
    auto walked = co_await *walking;
    SVP_CO_TRY(walked);
    const Hash32 hash = *walked;
    auto plain = [engine, hash, trust, fullTransactions, missing] {
      // Below the chain's first block no block is linked to.
      if (hash == Hash32{}) return settledFuture(EngineResult<BlockObjectRef>(err(noSuchBlock(-1))));
      return fetchTrustedBlock(engine, hash, trust, fullTransactions, missing);
    };
    auto taking = take(engine, std::move(blk), LinkedBlock{engine, hash, trust, fullTransactions}, std::move(plain));
    co_return co_await taking;
  }
  for (int round = 0;; ++round) {
    auto downloading = downloadChecked(engine, asked, fullTransactions, missing);
    auto answer = co_await downloading;
    SVP_CO_TRY(answer);
    const int64_t idx = answer->backendIdx;
    if (!answer->value.blk) co_return missingBlock(missing, idx);
    const web3::BlockObject& blk = *answer->value.blk;
    if (!anchor.header) {
      auto anchoring = getTrustedHeader(engine, anchor.held.hash, trust);
      auto fetched = co_await anchoring;
      SVP_CO_TRY(fetched);
      anchor.header = ok(std::move(*fetched));
    }
    auto proving = verifyHeader(engine, *anchor.header, trust, convHeader(blk), blk.hash);
    auto proved = checkBackendResult(co_await proving, idx);
    if (!proved && asked.by == BlockAsked::By::Number && readAgain(*engine, cap, proved.error(), round)) continue;
    SVP_CO_TRY(proved);
    auto checking = checkBody(engine, std::move(answer->value), fullTransactions, idx);
    auto checked = co_await checking;
    if (!checked && readAgain(*engine, cap, checked.error(), round)) continue;
    // Kept for the next read of it while it is on the light client's chain.
    if (checked && fullTransactions) cacheBlock(*engine, *checked);
    co_return checked;
  }
}

EngineFuture<BlockObjectRef> fetchBlock(EngineRef engine, Header anchor, HeaderTrust trust, Hash32 hash,
                                        bool fullTransactions, IfMissing missing) {
  return fetchBlock(std::move(engine), anchorOf(anchor, trust),
                    BlockAsked::byHash(hash, "the downloaded block hash doesn't match with the requested hash"),
                    fullTransactions, missing);
}

EngineFuture<BlockObjectRef> fetchBlock(EngineRef engine, Header anchor, HeaderTrust trust, RtBlockIdentifier blockTag,
                                        bool fullTransactions, IfMissing missing) {
  co_await orvane::raises<orvane::CancelledError>();
  if (blockTag.kind != BlockIdentifierKind::bidNumber)
    co_return err(engineError(EngineError::InvalidDataError, "a block number is required to fetch by number"));
  co_return co_await fetchBlock(engine, anchorOf(anchor, trust), BlockAsked::byNumber(blockTag.number),
                                fullTransactions, missing);
}

// The verified block `hash` from the blocks the engine keeps (whole, with
// their transactions bound); without full transactions, as its hashes.
Opt<BlockObjectRef> keptBlock(RpcVerificationEngine& engine, const Hash32& hash, bool fullTransactions) {
  auto kept = engine.verifiedBlocks.block(hash);
  if (!kept || !*kept) return none();
  if (fullTransactions) return kept;
  auto hashes = std::make_shared<web3::BlockObject>(**kept);
  for (web3::TxOrHash& entry : hashes->transactions) {
    if (!entry.tx) return none();
    entry.hash = entry.tx->hash;
    entry.tx.reset();
    entry.kind = web3::TxOrHashKind::tohHash;
  }
  return ok(BlockObjectRef(std::move(hashes)));
}

// `ifAboveHead` answers a number above the newest verified block: none (not
// known yet, as a server that has not seen the block answers it) or an error.
EngineFuture<BlockObjectRef> verifiedBlock(EngineRef engine, RtBlockIdentifier blockTag, bool fullTransactions,
                                           Opt<AnchorHashes> snapshot, IfMissing missing, IfMissing ifAboveHead) {
  co_await orvane::raises<orvane::CancelledError>();
  // A number below an anchor whose number and parent hash are held needs no
  // header of the anchor's: the block is asked beside its walk at once, or
  // by its hash, or is kept.
  if (blockTag.kind == BlockIdentifierKind::bidNumber && blockTag.number > 0) {
    auto anchors = snapshot ? ok(*snapshot) : snapshotAnchors(*engine);
    if (anchors)
      if (auto held = heldAnchorAt(*engine, *anchors, blockTag.number); held && held->number > blockTag.number) {
        EngineResult<BlockObjectRef> got = ok(BlockObjectRef{});
        if (auto hash = heldHashBelow(*engine, *held, blockTag.number)) {
          if (auto kept = keptBlock(*engine, *hash, fullTransactions)) co_return ok(std::move(*kept));
          got = co_await fetchTrustedBlock(engine, *hash, held->trust, fullTransactions, missing);
        } else {
          got = co_await fetchBlock(engine, BlockAnchor{*held, none()}, BlockAsked::byNumber(blockTag.number),
                                    fullTransactions, missing);
        }
        if (!got) co_return err(lackedAboveServed(*engine, std::move(got).error(), blockTag.number));
        co_return got;
      }
  }
  auto r = co_await resolve(engine, blockTag, snapshot);
  SVP_CO_TRY(r);
  switch (r->step) {
    case FinalStep::Trusted: {
      if (r->head) {
        // The light client's head exists: a server without it is behind.
        // A block kept whole answers from memory, at the block "latest"
        // names.
        auto fetch = [engine, trust = r->trust, fullTransactions](Hash32 hash) -> EngineFuture<BlockObjectRef> {
          if (auto kept = keptBlock(*engine, hash, fullTransactions))
            return settledFuture(EngineResult<BlockObjectRef>(ok(std::move(*kept))));
          return fetchTrustedBlock(engine, hash, trust, fullTransactions, IfMissing::Fail);
        };
        auto held = [engine, fullTransactions](const Hash32& hash) {
          return keptBlock(*engine, hash, fullTransactions).isSome();
        };
        auto fetching = atHead<BlockObjectRef>(engine, r->hash, std::move(fetch), std::move(held));
        co_return co_await fetching;
      }
      // A block kept whole (on the light client's chain) is its own answer.
      if (auto kept = keptBlock(*engine, r->hash, fullTransactions)) co_return ok(std::move(*kept));
      auto fetched = co_await fetchTrustedBlock(engine, r->hash, r->trust, fullTransactions, missing);
      if (!fetched && r->number > 0) co_return err(lackedAboveServed(*engine, std::move(fetched).error(), r->number));
      co_return fetched;
    }
    case FinalStep::ByHash: {
      co_return co_await fetchBlock(engine, r->anchor, r->trust, r->hash, fullTransactions, missing);
    }
    case FinalStep::ByNumber: {
      co_return co_await fetchBlock(engine, r->anchor, r->trust, web3::blockId(r->number), fullTransactions, missing);
    }
    case FinalStep::AboveHead: {
      if (ifAboveHead == IfMissing::AnswerNone) co_return ok(BlockObjectRef{});
      co_return err(aboveHead());
    }
  }
  co_return err(engineError(EngineError::InvalidDataError, "unreachable resolution"));
}

}  // namespace

EngineFuture<BlockObjectRef> getTrustedBlock(EngineRef engine, Hash32 hash, HeaderTrust trust, bool fullTransactions) {
  return fetchTrustedBlock(std::move(engine), hash, trust, fullTransactions, IfMissing::Fail);
}

EngineFuture<BlockObjectRef> checkTrustedBlock(EngineRef engine, BlockObjectRef blk, Hash32 hash, HeaderTrust trust,
                                               int64_t idx) {
  co_await orvane::raises<orvane::CancelledError>();
  Attributed<BlockObjectRef> got{std::move(blk), idx};
  const BlockChecks checks{engine.get(), BlockAsked::trusted(hash), true, IfMissing::Fail};
  auto checked = checkBackendResult(checks(got), idx);
  SVP_CO_TRY(checked);
  auto checking = checkBody(engine, std::move(*checked), true, idx);
  auto body = co_await checking;
  SVP_CO_TRY(body);
  engine->headerStore->put(convHeader(**body), hash, trust);
  co_return body;
}

EngineFuture<BlockObjectRef> getBlock(EngineRef engine, Header anchor, HeaderTrust trust, Hash32 hash,
                                      bool fullTransactions) {
  return fetchBlock(std::move(engine), std::move(anchor), trust, hash, fullTransactions, IfMissing::Fail);
}

EngineFuture<BlockObjectRef> getBlock(EngineRef engine, Header anchor, HeaderTrust trust, RtBlockIdentifier blockTag,
                                      bool fullTransactions) {
  return fetchBlock(std::move(engine), std::move(anchor), trust, std::move(blockTag), fullTransactions,
                    IfMissing::Fail);
}

EngineFuture<BlockObjectRef> getVerifiedBlock(EngineRef engine, RtBlockIdentifier blockTag, bool fullTransactions,
                                              Opt<AnchorHashes> snapshot) {
  return verifiedBlock(std::move(engine), std::move(blockTag), fullTransactions, std::move(snapshot), IfMissing::Fail,
                       IfMissing::Fail);
}

EngineFuture<BlockObjectRef> findVerifiedBlock(EngineRef engine, RtBlockIdentifier blockTag, bool fullTransactions,
                                               Opt<AnchorHashes> snapshot) {
  // A tag names an anchor the light client vouches for, and a number that
  // resolved lies at or below one: the block exists, and a server without
  // it lags behind or lies, which is not the same as a block that does not
  // exist. Only a hash may name no block at all.
  const IfMissing missing = blockTag.kind == BlockIdentifierKind::bidHash ? IfMissing::AnswerNone : IfMissing::Fail;
  return verifiedBlock(std::move(engine), std::move(blockTag), fullTransactions, std::move(snapshot), missing,
                       IfMissing::AnswerNone);
}

// ---- blocks a backend names ---------------------------------------------------------

bool cacheBlock(RpcVerificationEngine& engine, const BlockObjectRef& blk) {
  if (!engine.headerStore->get(blk->hash, HeaderTrust::Optimistic)) return false;
  engine.verifiedBlocks.putBlock(blk);
  return true;
}

EngineFuture<BlockObjectRef> getCachedBlock(EngineRef engine, Hash32 blockHash, HeaderTrust trust) {
  co_await orvane::raises<orvane::CancelledError>();
  if (auto kept = engine->verifiedBlocks.block(blockHash)) co_return ok(*kept);
  auto blk = co_await getTrustedBlock(engine, blockHash, trust, true);
  SVP_CO_TRY(blk);
  cacheBlock(*engine, *blk);
  co_return ok(*blk);
}

Opt<TxLocation> canonicalTxLocation(RpcVerificationEngine& engine, const Hash32& txHash) {
  auto known = engine.verifiedBlocks.txLocation(txHash);
  if (!known || !engine.headerStore->get(known->blockHash, HeaderTrust::Optimistic)) return none();
  return known;
}

namespace {

EngineFuture<BlockObjectRef> askedBlock(EngineRef engine, BlockLink link, Attributed<BlockObjectRef> got) {
  co_await orvane::raises<orvane::CancelledError>();
  const int64_t idx = got.backendIdx;
  if (!got.value) co_return err(notTaken("no block of that number"));
  // The number asked is the proxy's own: a block of another number is its
  // server's wrong answer, whoever named the number.
  if (web3::toU64(got.value->number) != link.asked)
    co_return err(verificationError("the downloaded block number doesn't match with the requested block number", idx));
  if (link.asked != link.number) co_return err(notTaken("asked by a number other than the proved block's"));
  if (got.value->hash != link.hash) co_return err(offChainByNumber(idx));
  if (!hashesTo(convHeader(*got.value), link.hash))
    co_return err(verificationError("hashed block header doesn't match with blk.hash(downloaded)", idx));
  if (link.listing) {
    const auto& txs = got.value->transactions;
    const Hash32 tx = *link.listing;
    if (std::none_of(txs.begin(), txs.end(), [&](const web3::TxOrHash& e) { return e.tx && e.tx->hash == tx; }))
      co_return err(notTaken("the block does not list the transaction"));
  }
  auto checking = checkTrustedBlock(engine, std::move(got.value), link.hash, link.trust, idx);
  co_return co_await checking;
}

}  // namespace

EngineFuture<BlockObjectRef> AskedBlock::operator()(Attributed<BlockObjectRef> blk) const {
  return askedBlock(engine, link, std::move(blk));
}

}  // namespace verified_proxy
