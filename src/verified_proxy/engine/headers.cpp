#include "verified_proxy/engine/headers.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "eth/rlp/eth_rlp.hpp"
#include "json_serialization/reader.hpp"
#include "orvane/combinators.hpp"
#include "results/try.hpp"
#include "utils/asciitext.hpp"
#include "utils/hexdigits.hpp"
#include "verified_proxy/engine/accounts.hpp"
#include "verified_proxy/engine/asked_ahead.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"
#include "verified_proxy/engine/in_flight.hpp"

namespace verified_proxy {

using results::err;
using results::none;
using results::ok;
using results::Opt;
using web3::BlockIdentifierKind;

namespace {

constexpr Hash32 hashFromHex(const char (&hex)[65]) {
  Hash32 h;
  h.data = utils::hexConstant<32>(std::string_view(hex, 64));
  return h;
}

ErrorTuple failure(EngineError kind, std::string message, int64_t idx = -1) {
  return ErrorTuple{kind, std::move(message), idx};
}

}  // namespace

ErrorTuple noSuchBlock(int64_t idx) {
  ErrorTuple e = failure(EngineError::UnavailableDataError, std::string(kNoSuchBlock), idx);
  e.cause = FailureCause::NoSuchBlock;
  return e;
}

bool lacksBlock(const ErrorTuple& e) { return e.cause == FailureCause::NoSuchBlock; }

ErrorTuple aboveHead() {
  return failure(EngineError::UnavailableDataError, "the requested block is newer than the latest verified block");
}

const Address kHistoryStorageAddress{{0x00, 0x00, 0xF9, 0x08, 0x27, 0xF1, 0xC5, 0x3a, 0x10, 0xcb,
                                      0x7A, 0x02, 0x33, 0x5B, 0x17, 0x53, 0x20, 0x00, 0x29, 0x35}};

std::string blockIdText(const RtBlockIdentifier& id) {
  switch (id.kind) {
    case BlockIdentifierKind::bidNumber: return "(kind: bidNumber, number: " + std::to_string(id.number) + ")";
    case BlockIdentifierKind::bidAlias: {
      std::string out = "(kind: bidAlias, alias: ";
      json_serialization::addEscapedJson(out, id.alias);
      return out + ")";
    }
    case BlockIdentifierKind::bidHash:
      return "(kind: bidHash, hash: " + eth::toString(id.hash) +
             ", requireCanonical: " + (id.requireCanonical ? "true" : "false") + ")";
  }
  return "(kind: ?)";
}

Opt<Hash32> knownGenesisHash(const UInt256& chainId) {
  static constexpr Hash32 kMainnet = hashFromHex("d4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3");
  static constexpr Hash32 kSepolia = hashFromHex("25a5cc106eea7138acab33231d7160d69cb777ee0c2c553fcddf5138993e6dd9");
  static constexpr Hash32 kHoodi = hashFromHex("bbe312868b376a3001692a646dd2d7d1e4406380dfd86b98aa8a34d1557c971b");
  if (chainId == UInt256(1)) return ok(kMainnet);
  if (chainId == UInt256(11155111)) return ok(kSepolia);
  if (chainId == UInt256(560048)) return ok(kHoodi);
  return none();
}

Opt<Hash32> genesisHashOf(const RpcVerificationEngine& engine) {
  if (engine.genesisHash) return engine.genesisHash;
  // A network of its own (a devnet, a network directory) may share a known
  // chain id, commonly mainnet's: only the named network's genesis is known.
  static constexpr std::pair<std::string_view, uint64_t> kNamed[] = {
      {"mainnet", 1}, {"sepolia", 11155111}, {"hoodi", 560048}};
  const std::string network = utils::toLowerAscii(engine.eth2Network);
  for (const auto& [name, id] : kNamed)
    if (network == name && engine.chainId == UInt256(id)) return knownGenesisHash(engine.chainId);
  return none();
}

bool isBlockTag(const RtBlockIdentifier& id, std::string_view tag) {
  return id.kind == BlockIdentifierKind::bidAlias && utils::toLowerAscii(id.alias) == tag;
}

bool isBlockNumber(const Opt<RtBlockIdentifier>& id) { return id && id->kind == BlockIdentifierKind::bidNumber; }

Header convHeader(const web3::BlockObject& blk) {
  Header h;
  h.parentHash = blk.parentHash;
  h.ommersHash = blk.sha3Uncles;
  h.coinbase = blk.miner;
  h.stateRoot = blk.stateRoot;
  h.transactionsRoot = blk.transactionsRoot;
  h.receiptsRoot = blk.receiptsRoot;
  h.logsBloom = blk.logsBloom;
  h.difficulty = blk.difficulty;
  h.number = web3::toU64(blk.number);
  h.gasLimit = web3::toU64(blk.gasLimit);
  h.gasUsed = web3::toU64(blk.gasUsed);
  h.timestamp = web3::toU64(blk.timestamp);
  h.extraData = blk.extraData.data;
  h.mixHash = blk.mixHash;
  h.nonce = blk.nonce ? *blk.nonce : eth::Bytes8{};
  h.baseFeePerGas = blk.baseFeePerGas;
  h.withdrawalsRoot = blk.withdrawalsRoot;
  if (blk.blobGasUsed) h.blobGasUsed = ok(web3::toU64(*blk.blobGasUsed));
  if (blk.excessBlobGas) h.excessBlobGas = ok(web3::toU64(*blk.excessBlobGas));
  h.parentBeaconBlockRoot = blk.parentBeaconBlockRoot;
  h.requestsHash = blk.requestsHash;
  h.blockAccessListHash = blk.blockAccessListHash;
  h.slotNumber = blk.slotNumber;
  return h;
}

Opt<Hash32> headerHash(const Header& h) {
  auto r = eth::computeRlpHash(h);
  if (r.isErr()) return none();
  return ok(r.value());
}

RtBlockIdentifier serverBlockId(const RpcVerificationEngine& engine, uint64_t number, const Hash32& hash) {
  const HeaderStore& store = *engine.headerStore;
  // The anchors are the chain's too, their headers stored or not.
  if (store.get(hash, HeaderTrust::Optimistic) || store.onHeadChain(hash) ||
      (store.finalizedHash && *store.finalizedHash == hash) || (store.safeHash && *store.safeHash == hash))
    return web3::blockId(number);
  RtBlockIdentifier id;
  id.kind = BlockIdentifierKind::bidHash;
  id.hash = hash;
  return id;
}

RtBlockIdentifier serverBlockId(const RpcVerificationEngine& engine, const Header& header) {
  auto hash = headerHash(header);
  if (!hash) return web3::blockId(header.number);
  return serverBlockId(engine, header.number, *hash);
}

bool hashesTo(const Header& h, const Hash32& hash) {
  auto computed = headerHash(h);
  return computed && *computed == hash;
}

EngineResult<AnchorHashes> snapshotAnchors(RpcVerificationEngine& engine) {
  const HeaderStore& store = *engine.headerStore;
  if (!store.latestHash && !store.safeHash)
    return err(failure(EngineError::UnavailableDataError, "no verified anchor is available yet. Still syncing?"));
  return ok(AnchorHashes{store.latestHash, store.safeHash, store.finalizedHash, store.earliestFinalizedHash});
}

BlockAsked BlockAsked::trusted(Hash32 hash) { return BlockAsked{By::TrustedHash, hash, 0, {}}; }

BlockAsked BlockAsked::byHash(Hash32 hash, std::string_view mismatch) {
  return BlockAsked{By::Hash, hash, 0, mismatch};
}

BlockAsked BlockAsked::byNumber(uint64_t number) { return BlockAsked{By::Number, {}, number, {}}; }

BackendCapability BlockAsked::capability() const {
  return by == By::Number ? BackendCapability::GetBlockByNumber : BackendCapability::GetBlockByHash;
}

EngineResult<void> BlockAsked::matches(const web3::BlockObject& blk) const {
  const Header header = convHeader(blk);
  switch (by) {
    case By::TrustedHash:
      if (!hashesTo(header, hash))
        return err(verificationError("the downloaded anchor block doesn't match the anchor hash"));
      if (blk.hash != hash)
        return err(verificationError("the downloaded block hash doesn't match with the requested hash"));
      return ok();
    case By::Hash:
      if (blk.hash != hash) return err(verificationError(std::string(mismatch)));
      break;
    case By::Number:
      if (header.number != number)
        return err(verificationError("the downloaded block number doesn't match with the requested block number"));
      break;
  }
  if (!hashesTo(header, blk.hash))
    return err(verificationError("hashed block header doesn't match with blk.hash(downloaded)"));
  return ok();
}

EngineFuture<BlockObjectRef> askBlock(ExecutionApiBackend& b, const BlockAsked& asked, bool fullTransactions) {
  if (asked.by == BlockAsked::By::Number) return b.eth_getBlockByNumber(web3::blockId(asked.number), fullTransactions);
  return b.eth_getBlockByHash(asked.hash, fullTransactions);
}

EngineFuture<Attributed<BlockObjectRef>> downloadBlock(EngineRef engine, BlockAsked asked, bool fullTransactions,
                                                       IfMissing missing) {
  const BackendCapability cap = asked.capability();
  return callVerified(
      std::move(engine), cap, [=](ExecutionApiBackend& b) { return askBlock(b, asked, fullTransactions); },
      [asked, missing](Attributed<BlockObjectRef>& blk) -> EngineResult<BlockObjectRef> {
        if (!blk.value) {
          if (missing == IfMissing::Fail) return err(noSuchBlock(blk.backendIdx));
          return ok(BlockObjectRef{});
        }
        if (auto matched = asked.matches(*blk.value); !matched) return err(matched.error());
        return ok(std::move(blk.value));
      });
}

namespace {

// The header of block `hash` asked of a server, unshared (downloadHeader).
EngineFuture<Attributed<Opt<Header>>> askHeader(EngineRef engine, Hash32 hash, std::string_view mismatch,
                                                IfMissing missing) {
  return callVerified(
      std::move(engine), BackendCapability::GetBlockByHash,
      [=](ExecutionApiBackend& b) { return b.eth_getBlockByHash(hash, false); },
      [hash, missing,
       mismatch = std::string(mismatch)](const Attributed<BlockObjectRef>& blk) -> EngineResult<Opt<Header>> {
        if (!blk.value) {
          if (missing == IfMissing::AnswerNone) return ok(Opt<Header>(none()));
          return err(noSuchBlock(blk.backendIdx));
        }
        Header header = convHeader(*blk.value);
        if (!hashesTo(header, hash)) return err(verificationError(mismatch, blk.backendIdx));
        return ok(Opt<Header>(ok(std::move(header))));
      });
}

}  // namespace

// A header download, by what its reader asks: the same hash, and the same
// answer to a block the server lacks and to a header that does not hash.
struct HeaderAsked {
  Hash32 hash;
  IfMissing missing = IfMissing::Fail;
  std::string_view mismatch;  // a static text
  bool operator==(const HeaderAsked&) const = default;
};
struct HeadersInFlight : InFlight<HeaderAsked, Attributed<Opt<Header>>> {};

namespace {

// The header of block `hash`, from the first server that has the block,
// with that server's index; `mismatch` (a static text) is the error of a
// header that does not hash to `hash`. None when the server asked has no
// such block and `missing` takes none. Reads that want it while it is on
// its way share its request and its check (in_flight.hpp).
EngineFuture<Attributed<Opt<Header>>> downloadHeader(EngineRef engine, Hash32 hash, std::string_view mismatch,
                                                     IfMissing missing = IfMissing::Fail) {
  if (!engine->headersInFlight) engine->headersInFlight = std::make_shared<HeadersInFlight>();
  auto ask = engine->headersInFlight->join(HeaderAsked{hash, missing, mismatch},
                                           [&] { return askHeader(engine, hash, mismatch, missing); });
  return sharedAnswer(engine, std::move(ask),
                      [engine, hash, mismatch, missing] { return askHeader(engine, hash, mismatch, missing); });
}

// Stores a header with a trusted hash with `trust`. A header of the light
// client's chain is kept beside the blocks too, for as long as they are,
// when the header store has pushed it out.
void keepTrusted(RpcVerificationEngine& engine, const Header& header, const Hash32& hash, HeaderTrust trust) {
  engine.headerStore->put(header, hash, trust);
  if (trust >= HeaderTrust::Optimistic) engine.verifiedBlocks.putHeader(hash, header);
}

// The header with a trusted hash that the engine holds already, stored
// again with `trust`.
Opt<Header> heldHeader(RpcVerificationEngine& engine, const Hash32& hash, HeaderTrust trust) {
  auto stored = engine.headerStore->get(hash, HeaderTrust::None);
  if (!stored) stored = engine.verifiedBlocks.header(hash);
  if (stored) keepTrusted(engine, *stored, hash, trust);
  return stored;
}

// The header with a trusted hash, as getTrustedHeader gives it; none when
// the server has no such block and `missing` says to answer none.
EngineFuture<Opt<Header>> trustedHeader(EngineRef engine, Hash32 hash, HeaderTrust trust, IfMissing missing) {
  co_await orvane::raises<orvane::CancelledError>();
  if (auto held = heldHeader(*engine, hash, trust)) co_return ok(std::move(held));
  auto downloading =
      downloadHeader(engine, hash, "the downloaded anchor header doesn't match the anchor hash", missing);
  auto answer = co_await downloading;
  SVP_CO_TRY(answer);
  Opt<Header>& header = answer->value;
  if (header) keepTrusted(*engine, *header, hash, trust);
  co_return ok(std::move(header));
}

}  // namespace

EngineFuture<Header> getTrustedHeader(EngineRef engine, Hash32 hash, HeaderTrust trust) {
  co_await orvane::raises<orvane::CancelledError>();
  auto header = co_await trustedHeader(std::move(engine), hash, trust, IfMissing::Fail);
  SVP_CO_TRY(header);
  co_return ok(std::move(**header));
}

StateAt stateOf(const RpcVerificationEngine& engine, const Header& header, const Hash32& hash) {
  return StateAt{header.number, hash, header.stateRoot, header.receiptsRoot,
                 serverBlockId(engine, header.number, hash)};
}

namespace {

// What the engine holds of the block `hash` without asking: the fields of
// its stored header (in the header store, or kept beside the verified
// blocks), or those the light client proved for it (its payload fields).
// Every lookup of a held block goes through here.
struct HeldFields {
  uint64_t number = 0;
  Hash32 parentHash;
  Hash32 stateRoot;
  Hash32 receiptsRoot;
};
Opt<HeldFields> heldFields(RpcVerificationEngine& engine, const Hash32& hash) {
  auto header = engine.headerStore->get(hash, HeaderTrust::None);
  if (!header) header = engine.verifiedBlocks.header(hash);
  if (header) return ok(HeldFields{header->number, header->parentHash, header->stateRoot, header->receiptsRoot});
  if (auto payload = engine.headerStore->payload(hash))
    return ok(HeldFields{payload->number, payload->parentHash, payload->stateRoot, payload->receiptsRoot});
  return none();
}

}  // namespace

Opt<StateAt> heldState(RpcVerificationEngine& engine, const Hash32& hash) {
  auto held = heldFields(engine, hash);
  if (!held) return none();
  return ok(
      StateAt{held->number, hash, held->stateRoot, held->receiptsRoot, serverBlockId(engine, held->number, hash)});
}

Opt<HeldAnchor> heldAnchor(RpcVerificationEngine& engine, const Hash32& hash, HeaderTrust trust) {
  auto held = heldFields(engine, hash);
  if (!held) return none();
  return ok(HeldAnchor{held->number, hash, held->parentHash, trust});
}

std::optional<TaggedAnchor> anchorOfTag(const AnchorHashes& anchors, const RtBlockIdentifier& id) {
  if (id.kind != BlockIdentifierKind::bidAlias) return std::nullopt;
  const std::string alias = utils::toLowerAscii(id.alias);
  // No transaction pool is seen here, and a server's pending block cannot
  // be verified: "pending" is the newest verified block.
  if (alias == "latest" || alias == "pending") return TaggedAnchor{anchors.latest, HeaderTrust::Optimistic, true};
  // The light client follows no separate safe head: without one, the
  // finalized block is the safe block.
  if (alias == "safe" && anchors.safe) return TaggedAnchor{anchors.safe, HeaderTrust::Safe, false};
  if (alias == "safe" || alias == "finalized") return TaggedAnchor{anchors.finalized, HeaderTrust::Finalized, false};
  return std::nullopt;
}

EngineFuture<StateAt> trustedState(EngineRef engine, Hash32 hash, HeaderTrust trust) {
  co_await orvane::raises<orvane::CancelledError>();
  if (auto held = heldState(*engine, hash)) co_return ok(std::move(*held));
  auto fetching = getTrustedHeader(engine, hash, trust);
  auto header = co_await fetching;
  SVP_CO_TRY(header);
  co_return ok(stateOf(*engine, *header, hash));
}

// ---- the head a server lacks -------------------------------------------------------

namespace {

// The number of the block `hash` from what the engine holds: its header,
// or the payload fields the light client proved for it.
Opt<uint64_t> heldNumber(RpcVerificationEngine& engine, const Hash32& hash) {
  if (auto held = heldFields(engine, hash)) return ok(held->number);
  return none();
}

}  // namespace

bool headLacked(const ErrorTuple& e) { return lacksBlock(e) || serverLacksBlock(e); }

Opt<Hash32> headParent(const RpcVerificationEngine& engine, const Hash32& head) {
  const HeaderStore& store = *engine.headerStore;
  if (!store.latestHash || *store.latestHash != head) return none();
  return store.latestParent();
}

namespace {

// The server as the log and the client's texts name it.
std::string serverName(const RpcVerificationEngine& engine, int64_t idx) {
  if (idx < 0 || idx >= engine.numBackends || engine.server(idx).name.empty()) return "the execution server";
  return engine.server(idx).name;
}

}  // namespace

namespace {

// The parent hash of the block `hash` as a trusted hash links it: from its
// header held (which hashes to `hash`) or the fields the light client
// proved for it.
Opt<Hash32> linkedParent(RpcVerificationEngine& engine, const Hash32& hash) {
  if (auto held = heldFields(engine, hash)) return ok(held->parentHash);
  return none();
}

}  // namespace

std::vector<Hash32> olderHeads(RpcVerificationEngine& engine, const Hash32& head) {
  std::vector<Hash32> out;
  const HeaderStore& store = *engine.headerStore;
  if (!store.latestHash || *store.latestHash != head) return out;
  auto parent = headParent(engine, head);
  if (!parent) parent = linkedParent(engine, head);
  while (parent && *parent != Hash32{} && out.size() < kMaxHeadLag) {
    out.push_back(*parent);
    parent = linkedParent(engine, out.back());
  }
  return out;
}

namespace {

// What a server still syncing lacks, as the client's text names it.
std::string lackedBlocks(bool parentKnown, uint64_t blocks) {
  if (!parentKnown) return "the head block";
  if (blocks <= 1) return "the head block and its parent";
  return "the head block and the " + std::to_string(blocks) + " verified blocks below it";
}

}  // namespace

void logHeadLag(RpcVerificationEngine& engine, const Hash32& head, int64_t idx, HeadLag lag, bool parentKnown,
                uint64_t blocks, Opt<uint64_t> number) {
  const HeadLagSeen seen{lag, lag == HeadLag::Behind ? blocks : 0};
  auto [was, fresh] = engine.headLag.try_emplace(idx, seen);
  if (!fresh && was->second == seen) return;
  was->second = seen;
  if (lag == HeadLag::Behind && blocks <= 1)
    SVP_WARN("Execution server is behind the verified head, answering at its parent", topics = "vp_engine",
             ("url", serverName(engine, idx)), ("head", eth::toString(head)), ("blocksBehind", blocks),
             ("number", number ? std::to_string(*number) : std::string("?")));
  else if (lag == HeadLag::Behind)
    SVP_WARN("Execution server is behind the verified head, answering at an older verified block", topics = "vp_engine",
             ("url", serverName(engine, idx)), ("head", eth::toString(head)), ("blocksBehind", blocks),
             ("number", number ? std::to_string(*number) : std::string("?")));
  else
    SVP_WARN("Execution server is still syncing", topics = "vp_engine", ("url", serverName(engine, idx)),
             ("head", eth::toString(head)), ("lacks", lackedBlocks(parentKnown, blocks)));
}

void headAnswered(RpcVerificationEngine& engine, const Hash32& head) {
  engine.headLag.clear();
  engine.headServed = results::some(head);
  if (engine.headStandIn && engine.headStandIn->first == head) engine.headStandIn = none();
}

Opt<Hash32> headStandInOf(RpcVerificationEngine& engine, const Hash32& head) {
  if (!engine.headStandIn || engine.headStandIn->first != head) return none();
  if (engine.headServed && *engine.headServed == head) return none();
  const Hash32 at = engine.headStandIn->second;
  const std::vector<Hash32> older = olderHeads(engine, head);
  if (std::ranges::find(older, at) == older.end()) return none();
  return ok(at);
}

void standInAnswered(RpcVerificationEngine& engine, const Hash32& head, const Hash32& at, uint64_t blocks,
                     int64_t idx) {
  // The head may not be named without asking while the servers lack it.
  if (engine.headServed && *engine.headServed == head) engine.headServed = none();
  engine.headStandIn = results::some(std::make_pair(head, at));
  logHeadLag(engine, head, idx, HeadLag::Behind, true, blocks, heldNumber(engine, at));
}

ErrorTuple headMissing(RpcVerificationEngine& engine, const Hash32& head, const ErrorTuple& lacked, bool parentKnown,
                       size_t older) {
  logHeadLag(engine, head, lacked.backendIdx, HeadLag::Syncing, parentKnown, older);
  std::string why = " is still syncing or behind: it does not have the verified head block";
  if (parentKnown && older <= 1) why = " is still syncing: it has neither the verified head block nor its parent";
  else if (parentKnown)
    why = " is still syncing: it has neither the verified head block nor any of the " + std::to_string(older) +
          " verified blocks below it";
  return ErrorTuple{EngineError::UnavailableDataError, serverName(engine, lacked.backendIdx) + why, lacked.backendIdx};
}

ErrorTuple behindHead(RpcVerificationEngine& engine, const ErrorTuple& lacked, uint64_t number) {
  return ErrorTuple{EngineError::UnavailableDataError,
                    serverName(engine, lacked.backendIdx) + " is behind the verified head: it does not have block " +
                        std::to_string(number) + " yet, ask again shortly",
                    lacked.backendIdx};
}

namespace {

// A lack of the head's server, where one server is known to lag it.
ErrorTuple laggingServer(const RpcVerificationEngine& engine) {
  ErrorTuple e;
  e.backendIdx = engine.headLag.size() == 1 ? engine.headLag.begin()->first : -1;
  return e;
}

}  // namespace

bool aboveServed(RpcVerificationEngine& engine, uint64_t number) {
  const HeaderStore& store = *engine.headerStore;
  if (!store.latestHash) return false;
  const auto standIn = headStandInOf(engine, *store.latestHash);
  std::optional<uint64_t> served;
  if (standIn)
    if (auto n = heldNumber(engine, *standIn)) served = *n;
  std::optional<uint64_t> headNumber;
  if (auto n = heldNumber(engine, *store.latestHash)) headNumber = *n;
  // A head held by its hash alone is as far above its stand-in as the
  // links between them.
  if (!headNumber && served) {
    const std::vector<Hash32> older = olderHeads(engine, *store.latestHash);
    if (auto at = std::ranges::find(older, *standIn); at != older.end())
      headNumber = *served + static_cast<uint64_t>(at - older.begin()) + 1;
  }
  if (!headNumber || number > *headNumber) return false;
  if (number == *headNumber) return true;
  return served && number > *served;
}

ErrorTuple lackedAboveServed(RpcVerificationEngine& engine, ErrorTuple e, uint64_t number) {
  if (!headLacked(e) || !aboveServed(engine, number)) return e;
  return behindHead(engine, e, number);
}

namespace {

// Whether the header of `hash` is held: a read of it asks no server.
bool headerHeld(RpcVerificationEngine& engine, const Hash32& hash) {
  return engine.headerStore->get(hash, HeaderTrust::None) || engine.verifiedBlocks.header(hash);
}

// The header of the head `head`, or of the ancestor that stands in for it
// (atHead).
EngineFuture<Header> headHeader(EngineRef engine, Hash32 head) {
  return atHead<Header>(
      engine, head, [engine](Hash32 hash) { return getTrustedHeader(engine, hash, HeaderTrust::Optimistic); },
      [engine](const Hash32& hash) { return headerHeld(*engine, hash); });
}

// The header "latest" names, for its number. While an ancestor stands in
// for the head, the servers are asked whether they have a newer block of
// the head's chain now, the head and each block between, all in one trip
// (their headers may be held from before the servers fell behind): the
// newest one served is what "latest" names from then on.
EngineFuture<Header> latestHeader(EngineRef engine, Hash32 head) {
  co_await orvane::raises<orvane::CancelledError>();
  if (auto standIn = headStandInOf(*engine, head)) {
    std::vector<Hash32> newer{head};
    for (const Hash32& older : olderHeads(*engine, head)) {
      if (older == *standIn) break;
      newer.push_back(older);
    }
    std::vector<EngineFuture<Attributed<Opt<Header>>>> asking;
    asking.reserve(newer.size());
    for (const Hash32& hash : newer)
      asking.push_back(downloadHeader(engine, hash, "the downloaded anchor header doesn't match the anchor hash",
                                      IfMissing::AnswerNone));
    Opt<std::pair<size_t, Attributed<Opt<Header>>>> newest;
    for (size_t i = 0; i < asking.size(); ++i) {
      auto asked = co_await asking[i];
      if (!newest && asked && asked->value) newest = ok(std::make_pair(i, std::move(*asked)));
    }
    if (newest) {
      auto& [i, served] = *newest;
      keepTrusted(*engine, *served.value, newer[i], HeaderTrust::Optimistic);
      if (i == 0) headAnswered(*engine, head);
      else standInAnswered(*engine, head, newer[i], i, served.backendIdx);
      co_return ok(std::move(*served.value));
    }
  }
  co_return co_await headHeader(engine, head);
}

}  // namespace

// ---- resolution -------------------------------------------------------------------

EngineFuture<Resolution> resolve(EngineRef engine, RtBlockIdentifier blockTag, Opt<AnchorHashes> snapshot) {
  co_await orvane::raises<orvane::CancelledError>();
  AnchorHashes anchors;
  if (snapshot) {
    anchors = *snapshot;
  } else {
    auto taken = snapshotAnchors(*engine);
    SVP_CO_TRY(taken);
    anchors = *taken;
  }
  // "earliest" is block 0 and proved as block 0 is.
  if (isBlockTag(blockTag, "earliest")) blockTag = web3::blockId(0);
  if (blockTag.kind == BlockIdentifierKind::bidAlias) {
    const auto tagged = anchorOfTag(anchors, blockTag);
    if (!tagged)
      co_return err(failure(EngineError::InvalidDataError, "No support for block tag " + blockIdText(blockTag)));
    if (!tagged->hash)
      co_return err(failure(EngineError::UnavailableDataError, blockIdText(blockTag) + " block is not available yet"));
    Resolution r{FinalStep::Trusted, *tagged->hash, tagged->trust, {}};
    r.head = tagged->head;
    co_return ok(std::move(r));
  }
  if (blockTag.kind == BlockIdentifierKind::bidHash && !blockTag.requireCanonical)
    co_return ok(Resolution{FinalStep::Trusted, blockTag.hash, HeaderTrust::None, {}});
  // The genesis block of a known network is its hash; elsewhere block 0 is
  // proved like any other block.
  if (blockTag.kind == BlockIdentifierKind::bidNumber && blockTag.number == 0)
    if (auto genesis = genesisHashOf(*engine))
      co_return ok(Resolution{FinalStep::Trusted, *genesis, HeaderTrust::Finalized, {}});

  uint64_t target = blockTag.number;
  if (blockTag.kind == BlockIdentifierKind::bidHash) {
    auto h = co_await getTrustedHeader(engine, blockTag.hash, HeaderTrust::None);
    SVP_CO_TRY(h);
    target = h->number;
  }

  Header anchor;
  HeaderTrust trust = HeaderTrust::Optimistic;
  bool found = false;
  // The oldest anchor at or above the target: the finalized one, the safe
  // one, then the head.
  const std::pair<Opt<Hash32>, HeaderTrust> below[] = {{anchors.finalized, HeaderTrust::Finalized},
                                                       {anchors.safe, HeaderTrust::Safe}};
  for (const auto& [hash, level] : below) {
    if (found || !hash) continue;
    // An anchor whose number the engine holds is asked for its header only
    // once it is the anchor, and not at all when it is the block named.
    if (auto number = heldNumber(*engine, *hash)) {
      if (*number < target) continue;
      if (*number == target && blockTag.kind == BlockIdentifierKind::bidNumber)
        co_return ok(Resolution{FinalStep::Trusted, *hash, level, {}});
    }
    auto h = co_await getTrustedHeader(engine, *hash, level);
    // Servers behind the head may lack an anchor just below it too: the
    // head's chain, answered at the newest block they have, covers the
    // target then.
    if (!h && headLacked(h.error()) && anchors.latest) continue;
    SVP_CO_TRY(h);
    if (h->number >= target) {
      anchor = *h;
      trust = level;
      found = true;
    }
  }
  if (!found) {
    if (!anchors.latest)
      co_return err(failure(EngineError::UnavailableDataError, "no verified anchor covers the requested block"));
    // Above the head the light client proved, as above its parent.
    if (auto number = heldNumber(*engine, *anchors.latest); number && *number < target) {
      if (blockTag.kind == BlockIdentifierKind::bidNumber)
        co_return ok(Resolution{FinalStep::AboveHead, {}, HeaderTrust::None, {}});
      co_return err(aboveHead());
    }
    // The head, or its parent where no server has the head: the newest
    // block a number may name.
    auto newest = headHeader(engine, *anchors.latest);
    auto h = co_await newest;
    SVP_CO_TRY(h);
    if (h->number < target) {
      // Below the verified head, above the newest block a server has: the
      // block exists, and the servers are behind.
      if (aboveServed(*engine, target)) co_return err(behindHead(*engine, laggingServer(*engine), target));
      if (blockTag.kind == BlockIdentifierKind::bidNumber)
        co_return ok(Resolution{FinalStep::AboveHead, {}, HeaderTrust::None, {}});
      co_return err(aboveHead());
    }
    anchor = *h;
    trust = HeaderTrust::Optimistic;
  }

  if (blockTag.kind == BlockIdentifierKind::bidHash)
    co_return ok(Resolution{FinalStep::ByHash, blockTag.hash, trust, std::move(anchor)});
  if (target == anchor.number) {
    auto anchorHash = headerHash(anchor);
    if (!anchorHash) co_return err(verificationError("the anchor header has no encoding"));
    co_return ok(Resolution{FinalStep::Trusted, *anchorHash, trust, {}, target});
  }
  co_return ok(Resolution{FinalStep::ByNumber, {}, trust, std::move(anchor), target});
}

namespace {

// The header a resolution ends in.
EngineFuture<Header> resolvedHeader(EngineRef engine, Resolution r) {
  co_await orvane::raises<orvane::CancelledError>();
  switch (r.step) {
    case FinalStep::Trusted: {
      if (r.head) co_return co_await headHeader(engine, r.hash);
      auto fetched = co_await getTrustedHeader(engine, r.hash, r.trust);
      if (!fetched && r.number > 0) co_return err(lackedAboveServed(*engine, std::move(fetched).error(), r.number));
      co_return fetched;
    }
    case FinalStep::ByHash: co_return co_await getHeader(engine, r.anchor, r.trust, r.hash);
    case FinalStep::ByNumber: co_return co_await getHeader(engine, r.anchor, r.trust, web3::blockId(r.number));
    case FinalStep::AboveHead: co_return err(aboveHead());
  }
  co_return err(failure(EngineError::InvalidDataError, "unreachable resolution"));
}

}  // namespace

EngineFuture<Header> getVerifiedHeader(EngineRef engine, RtBlockIdentifier blockTag, Opt<AnchorHashes> snapshot) {
  co_await orvane::raises<orvane::CancelledError>();
  auto r = co_await resolve(engine, blockTag, snapshot);
  SVP_CO_TRY(r);
  co_return co_await resolvedHeader(engine, std::move(*r));
}

EngineFuture<Opt<uint64_t>> findVerifiedNumber(EngineRef engine, RtBlockIdentifier blockTag,
                                               Opt<AnchorHashes> snapshot) {
  co_await orvane::raises<orvane::CancelledError>();
  if (blockTag.kind == BlockIdentifierKind::bidHash) {
    auto header = co_await getVerifiedHeader(engine, blockTag, snapshot);
    SVP_CO_TRY(header);
    co_return ok(Opt<uint64_t>(ok(header->number)));
  }
  auto r = co_await resolve(engine, blockTag, snapshot);
  SVP_CO_TRY(r);
  switch (r->step) {
    case FinalStep::ByNumber: co_return ok(Opt<uint64_t>(ok(r->number)));
    case FinalStep::AboveHead: co_return ok(Opt<uint64_t>(none()));
    case FinalStep::Trusted:
    case FinalStep::ByHash: break;
  }
  // The head's number stands for "latest" once a server has answered at
  // it; until then a lone server behind may have only an older block.
  if (r->step == FinalStep::Trusted && (!r->head || (engine->headServed && *engine->headServed == r->hash)))
    if (auto number = heldNumber(*engine, r->hash)) co_return ok(Opt<uint64_t>(ok(*number)));
  if (r->step == FinalStep::Trusted && r->head) {
    auto latest = co_await latestHeader(engine, r->hash);
    SVP_CO_TRY(latest);
    co_return ok(Opt<uint64_t>(ok(latest->number)));
  }
  auto header = co_await resolvedHeader(engine, std::move(*r));
  SVP_CO_TRY(header);
  co_return ok(Opt<uint64_t>(ok(header->number)));
}

EngineFuture<Opt<VerifiedAnchor>> anchorAt(EngineRef engine, uint64_t number) {
  co_await orvane::raises<orvane::CancelledError>();
  auto r = co_await resolve(engine, web3::blockId(number), none());
  SVP_CO_TRY(r);
  switch (r->step) {
    case FinalStep::ByNumber: co_return ok(Opt<VerifiedAnchor>(ok(VerifiedAnchor{std::move(r->anchor), r->trust})));
    case FinalStep::AboveHead: co_return ok(Opt<VerifiedAnchor>(none()));
    case FinalStep::Trusted:
    case FinalStep::ByHash: break;
  }
  const HeaderTrust trust = r->trust;
  auto header = co_await resolvedHeader(engine, std::move(*r));
  SVP_CO_TRY(header);
  co_return ok(Opt<VerifiedAnchor>(ok(VerifiedAnchor{std::move(*header), trust})));
}

EngineFuture<Opt<Header>> findVerifiedHeader(EngineRef engine, RtBlockIdentifier blockTag, Opt<AnchorHashes> snapshot) {
  co_await orvane::raises<orvane::CancelledError>();
  // Only a hash may name no block at all (see findVerifiedBlock): once a
  // server has the header, it is proved as getVerifiedHeader proves it.
  if (blockTag.kind == BlockIdentifierKind::bidHash) {
    auto named = co_await trustedHeader(engine, blockTag.hash, HeaderTrust::None, IfMissing::AnswerNone);
    SVP_CO_TRY(named);
    if (!*named) co_return ok(Opt<Header>(none()));
  }
  auto r = co_await resolve(engine, blockTag, snapshot);
  SVP_CO_TRY(r);
  if (r->step == FinalStep::AboveHead) co_return ok(Opt<Header>(none()));
  auto header = co_await resolvedHeader(engine, std::move(*r));
  SVP_CO_TRY(header);
  co_return ok(Opt<Header>(ok(std::move(*header))));
}

EngineFuture<Header> getHeader(EngineRef engine, Header anchor, HeaderTrust trust, Hash32 hash) {
  co_await orvane::raises<orvane::CancelledError>();
  if (auto stored = engine->headerStore->get(hash, trust)) co_return ok(*stored);
  // A header stored with less trust is known to hash to `hash`: only its
  // place in the chain is left to prove.
  if (auto known = engine->headerStore->get(hash, HeaderTrust::None)) {
    auto proved = co_await verifyHeader(engine, anchor, trust, *known, hash);
    SVP_CO_TRY(proved);
    co_return ok(std::move(*known));
  }
  SVP_DEBUG("did not find the header in the cache", topics = "vp_engine", ("blockHash", eth::toString(hash)));
  auto downloading = downloadBlock(
      engine, BlockAsked::byHash(hash, "the blk.hash(downloaded) doesn't match with the provided hash"), false);
  auto answer = co_await downloading;
  SVP_CO_TRY(answer);
  const int64_t idx = answer->backendIdx;
  Header header = convHeader(*answer->value);
  auto proving = verifyHeader(engine, anchor, trust, header, hash);
  auto proved = checkBackendResult(co_await proving, idx);
  SVP_CO_TRY(proved);
  co_return ok(std::move(header));
}

namespace {

// The rule of a header asked by number beside the walk that proved `hash`
// there (its number and own hash checked in its call step): that block's,
// stored with `trust`; another block of the number is off the anchor's
// chain (a fork its server follows, or one it made up), a wrong answer.
struct HeaderLinked {
  HeaderStore* store;  // the engine's, alive while the take runs
  Hash32 hash;
  HeaderTrust trust;
  EngineResult<Header> operator()(const Attributed<BlockObjectRef>& blk) const {
    if (!blk.value) return err(notTaken("no block of that number"));
    if (blk.value->hash != hash) return err(offChainByNumber(blk.backendIdx));
    Header header = convHeader(*blk.value);
    store->put(header, hash, trust);
    return ok(std::move(header));
  }
};

}  // namespace

EngineFuture<Header> getHeader(EngineRef engine, Header anchor, HeaderTrust trust, RtBlockIdentifier blockTag) {
  co_await orvane::raises<orvane::CancelledError>();
  if (blockTag.kind != BlockIdentifierKind::bidNumber)
    co_return err(failure(EngineError::InvalidDataError, "a block number is required to fetch by number"));
  if (auto stored = engine->headerStore->get(blockTag.number, trust)) co_return ok(*stored);
  SVP_DEBUG("did not find the header in the cache", topics = "vp_engine", ("blockTag", blockIdText(blockTag)));
  // The walk asks its headers by number too: it needs nothing of the
  // block, and goes in the same trip; the block is taken once the walk's
  // hash is in.
  if (auto walking = walkAhead(engine, anchor, trust, blockTag.number)) {
    auto asked = askAhead(downloadBlock(engine, BlockAsked::byNumber(blockTag.number), false));
    auto walked = co_await *walking;
    SVP_CO_TRY(walked);
    const Hash32 hash = *walked;
    auto plain = [engine, hash, trust] {
      // Below the chain's first block no block is linked to.
      if (hash == Hash32{}) return settledFuture(EngineResult<Header>(err(noSuchBlock(-1))));
      return getTrustedHeader(engine, hash, trust);
    };
    auto taking =
        take(engine, std::move(asked), HeaderLinked{engine->headerStore.get(), hash, trust}, std::move(plain));
    co_return co_await taking;
  }
  for (int round = 0;; ++round) {
    auto downloading = downloadBlock(engine, BlockAsked::byNumber(blockTag.number), false);
    auto answer = co_await downloading;
    SVP_CO_TRY(answer);
    const int64_t idx = answer->backendIdx;
    Header header = convHeader(*answer->value);
    // Which block of that number is the chain's takes the walk, or the
    // history, from the anchor: answers of their own, after the step. A
    // block the proof finds off the chain is asked once more.
    auto proving = verifyHeader(engine, anchor, trust, header, answer->value->hash);
    auto proved = checkBackendResult(co_await proving, idx);
    if (!proved && readAgain(*engine, BackendCapability::GetBlockByNumber, proved.error(), round)) continue;
    SVP_CO_TRY(proved);
    co_return ok(std::move(header));
  }
}

std::optional<EngineFuture<Hash32>> walkAhead(const EngineRef& engine, const Header& anchor, HeaderTrust trust,
                                              uint64_t number) {
  if (engine->state.archive || number >= anchor.number || number + 1 == anchor.number) return std::nullopt;
  if (engine->headerStore->getHash(number, trust)) return std::nullopt;
  return walkBlocks(engine, anchor.number, number, anchor.parentHash, trust);
}

std::optional<EngineFuture<Hash32>> walkAhead(const EngineRef& engine, const HeldAnchor& anchor, uint64_t number) {
  if (engine->state.archive || number + 1 >= anchor.number) return std::nullopt;
  if (engine->headerStore->getHash(number, anchor.trust)) return std::nullopt;
  return walkBlocks(engine, anchor.number, number, anchor.parentHash, anchor.trust);
}

Opt<HeldAnchor> heldAnchorAt(RpcVerificationEngine& engine, const AnchorHashes& anchors, uint64_t number) {
  // The oldest anchor at or above the number, in the order resolve takes
  // them: the finalized one, the safe one, then the head.
  const std::pair<Opt<Hash32>, HeaderTrust> inOrder[] = {{anchors.finalized, HeaderTrust::Finalized},
                                                         {anchors.safe, HeaderTrust::Safe},
                                                         {anchors.latest, HeaderTrust::Optimistic}};
  for (const auto& [hash, trust] : inOrder) {
    if (!hash) continue;
    auto held = heldAnchor(engine, *hash, trust);
    // An anchor whose number is not held may be the one that covers the
    // number: what it covers is left to the resolution that fetches it.
    if (!held) return none();
    if (held->number >= number) return held;
  }
  return none();
}

Opt<HeldAnchor> heldAnchorOf(RpcVerificationEngine& engine, const AnchorHashes& anchors, const RtBlockIdentifier& id) {
  if (id.kind == BlockIdentifierKind::bidNumber) {
    auto held = heldAnchorAt(engine, anchors, id.number);
    if (held && held->number == id.number) return held;
    return none();
  }
  const auto tagged = anchorOfTag(anchors, id);
  if (!tagged || !tagged->hash) return none();
  return heldAnchor(engine, *tagged->hash, tagged->trust);
}

Opt<Hash32> heldHashBelow(RpcVerificationEngine& engine, const HeldAnchor& anchor, uint64_t number) {
  if (number >= anchor.number) return none();
  if (number + 1 == anchor.number) return ok(anchor.parentHash);
  if (auto indexed = engine.headerStore->getHash(number, anchor.trust)) return indexed;
  // Each stored header hashes to the hash it is stored under: linked down
  // from the anchor's parent hash, the chain is the anchor's.
  Hash32 hash = anchor.parentHash;
  for (uint64_t at = anchor.number - 1; at > number; --at) {
    auto header = engine.headerStore->get(hash, HeaderTrust::None);
    if (!header) header = engine.verifiedBlocks.header(hash);
    if (!header || header->number != at) return none();
    hash = header->parentHash;
  }
  return ok(hash);
}

ErrorTuple offChainByNumber(int64_t idx) {
  return verificationError("the requested block is not part of the canonical chain", idx);
}

EngineFuture<void> verifyHeader(EngineRef engine, Header anchor, HeaderTrust trust, Header header, Hash32 hash) {
  co_await orvane::raises<orvane::CancelledError>();
  if (!hashesTo(header, hash))
    co_return err(verificationError("hashed block header doesn't match with blk.hash(downloaded)"));
  if (engine->headerStore->get(hash, trust)) co_return ok();
  if (header.number == anchor.number) {
    if (!hashesTo(anchor, hash))
      co_return err(verificationError("the requested block is not part of the canonical chain"));
  } else if (engine->state.archive) {
    auto proved = co_await verifyEIP2935Membership(engine, anchor, trust, header, hash);
    SVP_CO_TRY(proved);
  } else {
    auto walked = co_await walkBlocks(engine, anchor.number, header.number, anchor.parentHash, trust);
    SVP_CO_TRY(walked);
    if (*walked != hash) co_return err(verificationError("the requested block is not part of the canonical chain"));
  }
  engine->headerStore->put(header, hash, trust);
  co_return ok();
}

EngineFuture<Hash32> getBlockHash(EngineRef engine, Header header, uint64_t number) {
  co_await orvane::raises<orvane::CancelledError>();
  if (number == header.number) {
    auto h = headerHash(header);
    if (!h) co_return err(verificationError("the header has no encoding"));
    co_return ok(*h);
  }
  if (number > header.number)
    co_return err(failure(EngineError::InvalidDataError, "block hash requested for a block that is not in the past"));
  // Every answer is an ancestor of `header` itself, which may be a block the
  // client named by hash off the canonical chain: its parent hash, stored
  // headers linked by their parent hashes, the history in its own state,
  // or a walk down from it.
  if (number + 1 == header.number) co_return ok(header.parentHash);
  HeaderStore& store = *engine->headerStore;
  Hash32 hash = header.parentHash;
  uint64_t at = header.number - 1;
  while (at > number) {
    auto stored = store.get(hash, HeaderTrust::None);
    if (!stored || stored->number != at) break;
    hash = stored->parentHash;
    --at;
  }
  if (at == number) co_return ok(hash);
  auto own = headerHash(header);
  if (!own) co_return err(verificationError("the header has no encoding"));
  const HeaderTrust trust = store.trust(*own).valueOr(HeaderTrust::None);
  // Below a header of the canonical chain, the finalized chain is its own.
  if (trust >= HeaderTrust::Optimistic)
    if (auto h = store.getHash(number, HeaderTrust::Finalized)) co_return ok(*h);
  const uint64_t back = header.number - number;
  if (engine->eip2935ForkTime && header.timestamp >= *engine->eip2935ForkTime && back <= kHistoryServeWindow) {
    auto read = co_await getEIP2935Hash(engine, header, number);
    // Within BLOCKHASH's window a history that cannot answer leaves the walk.
    if (read || back > kBlockHashWindow) co_return read;
  } else if (back > kBlockHashWindow) {
    co_return err(failure(EngineError::UnavailableDataError,
                          "EIP-2935 cannot reach the requested block from the verified anchor"));
  }
  co_return co_await walkBlocks(engine, at + 1, number, hash, trust);
}

// ---- walking and history lookups --------------------------------------------------

size_t blocksPerExchange(const RpcVerificationEngine& engine) {
  return static_cast<size_t>(std::max<uint64_t>(engine.parallelBlockDownloads, 1)) * kBlocksPerDownload;
}

namespace {

constexpr std::string_view kInvalidWalkHeader = "Encountered an invalid block header while walking the chain";
constexpr std::string_view kNotWalked = "Cannot find downloaded block of the block walk";

// The check of a walk's batch: one answer per block asked. A server without
// the first block, when that is one the chain links to, lacks the chain
// here (its history begins later, or it is behind): the call step asks the
// next server, as of any block a server lacks. The links are followed as
// the walk follows them, each block taken by its own hash whatever its
// place in the answer: one found for the hash the chain links to must
// hash to it and have the number it stands at, or the answer is wrong
// (paid for, and asked again); when the answer holds none for that hash
// and no block is missing from it, it is of another chain than the walk's,
// which the server may rightly follow (a walk from a block off its chain):
// it lacks the walk's chain, and the next server is asked. A block missing
// is judged after the step, where the walk asks for it by hash; below the
// chain's first block nothing is read. Each header it finds to hash to the
// hash the chain links to goes in `proved`, by that hash, for the walk to
// take without converting and hashing its block a second time (of any
// answer checked, a re-asked or a hedged one: each entry is proved alike).
using ProvedHeaders = std::unordered_map<Hash32, Header, utils::KeyHash<Hash32>>;
struct WalkBatch {
  size_t asked = 0;
  bool firstLinked = false;
  Hash32 topHash;  // the hash the walk links to at `topNumber`
  uint64_t topNumber = 0;
  uint64_t lowest = 0;  // the lowest number of the batch's blocks
  // The finalized headers the walk holds among them, not asked: by
  // number, their hash and their parent's.
  std::vector<std::tuple<uint64_t, Hash32, Hash32>> kept;
  const HeaderStore* store = nullptr;  // the engine's, alive while the step runs
  std::shared_ptr<ProvedHeaders> proved = std::make_shared<ProvedHeaders>();

  EngineResult<std::vector<BlockObjectRef>> operator()(Attributed<std::vector<BlockObjectRef>>& got) const {
    const int64_t idx = got.backendIdx;
    if (got.value.size() != asked)
      return err(failure(EngineError::BackendFetchError, "block download failed or cancelled", idx));
    if (firstLinked && !got.value.front()) return err(noSuchBlock(idx));
    bool missing = false;
    std::unordered_map<Hash32, const web3::BlockObject*, utils::KeyHash<Hash32>> byHash;
    for (const BlockObjectRef& b : got.value) {
      if (b) byHash.emplace(b->hash, b.get());
      else missing = true;
    }
    Hash32 hash = topHash;
    for (uint64_t n = topNumber; n >= lowest && n > 0 && hash != Hash32{}; --n) {
      const auto held = std::find_if(kept.begin(), kept.end(), [n](const auto& k) { return std::get<0>(k) == n; });
      if (held != kept.end()) {
        if (std::get<1>(*held) != hash) break;  // judged after the step
        hash = std::get<2>(*held);
        continue;
      }
      const auto blk = byHash.find(hash);
      if (blk == byHash.end()) {
        // A header stored meanwhile is the walk's, as it is after the step.
        if (auto stored = store->get(hash, HeaderTrust::None)) {
          hash = stored->parentHash;
          continue;
        }
        if (missing) break;
        return err(failure(EngineError::UnavailableDataError, std::string(kNotWalked), idx));
      }
      Header header = convHeader(*blk->second);
      if (!hashesTo(header, hash) || header.number != n)
        return err(verificationError(std::string(kInvalidWalkHeader), idx));
      const Hash32 proven = hash;
      hash = header.parentHash;
      proved->insert_or_assign(proven, std::move(header));
    }
    return ok(std::move(got.value));
  }
};

// The walk of walkBlocks and walkChain; the passed headers are kept when
// `keep` is set, and handed to `onRound` (if any) after each download.
EngineFuture<WalkedChain> walk(EngineRef engine, uint64_t sourceNum, uint64_t targetNum, Hash32 sourceHash,
                               HeaderTrust trust, bool keep, WalkRound onRound, ChainStart start) {
  co_await orvane::raises<orvane::CancelledError>();
  SVP_DEBUG("Starting block walk", topics = "vp_engine", ("sourceNum", sourceNum), ("targetNum", targetNum));
  if (sourceNum <= targetNum)
    co_return err(failure(EngineError::FrontendError, "the block walk target is not older than the walk source"));
  if (sourceNum - targetNum > engine->maxBlockWalk)
    co_return err(limitError("Cannot query more than " + std::to_string(engine->maxBlockWalk) +
                             " to verify the chain for the requested block"));
  HeaderStore& store = *engine->headerStore;
  VerifiedBlockCache& cache = engine->verifiedBlocks;
  // A walk from a header on the light client's chain passes headers of that
  // chain, kept for the next walk over them; one from a block only its hash
  // proves keeps nothing.
  const bool onChain = trust >= HeaderTrust::Optimistic;
  uint64_t nextNum = sourceNum - 1;
  Hash32 nextHash = sourceHash;
  const size_t perBatch = blocksPerExchange(*engine);
  std::vector<RtBlockIdentifier> asked;
  std::unordered_map<Hash32, Header, utils::KeyHash<Hash32>> downloaded;
  WalkedChain walked;
  const bool hooked = keep && onRound;
  size_t roundStart = 0;  // the first header not handed to `onRound` yet
  std::vector<Hash32> roundHashes;
  int64_t lastIdx = -1;  // the backend of the last download
  // The headers proved since the last round are handed on once the next
  // download is on its way, so that what `onRound` asks goes behind it and
  // the walk's next answer is read first.
  const auto handRound = [&] {
    if (!hooked || roundHashes.empty()) return;
    onRound(std::span<const Header>(walked.headers).subspan(roundStart), roundHashes, onChain);
    roundStart = walked.headers.size();
    roundHashes.clear();
  };
  while (nextNum > targetNum && !walked.historyStart) {
    if (nextHash == Hash32{}) {
      if (start == ChainStart::Fails) co_return err(noSuchBlock(lastIdx));
      break;
    }
    auto stored = store.get(nextHash, HeaderTrust::None);
    if (!stored) stored = cache.header(nextHash);
    if (stored) {
      store.put(*stored, nextHash, trust);
      if (onChain) cache.putHeader(nextHash, *stored);
      if (hooked) roundHashes.push_back(nextHash);
      nextHash = stored->parentHash;
      if (keep) walked.headers.push_back(std::move(*stored));
      --nextNum;
      continue;
    }
    asked.clear();
    downloaded.clear();
    WalkBatch check;
    check.store = &store;
    uint64_t n = nextNum;
    while (n > targetNum && asked.size() < perBatch) {
      // A finalized header already stored is not downloaded; it is taken
      // now, for other walks may push it out of the store while this batch
      // is being downloaded.
      const auto finalized = store.getHash(n, HeaderTrust::Finalized);
      const auto kept = finalized ? store.get(*finalized, HeaderTrust::None) : results::none();
      if (kept) {
        downloaded.insert_or_assign(*finalized, *kept);
        check.kept.emplace_back(n, *finalized, kept->parentHash);
      } else {
        asked.push_back(web3::blockId(n));
      }
      --n;
    }
    // One server serves the whole batch, through the call step as any
    // read: within its deadline, asked of another when it does not answer
    // or lacks the chain here, its servers out of reach tested. The blocks
    // are keyed by their own hashes, which the links below check: an answer
    // for another block than the one asked for, or out of order, links
    // nothing.
    std::vector<BlockObjectRef> blocks;
    int64_t idx = lastIdx;
    if (!asked.empty()) {
      check.asked = asked.size();
      check.firstLinked = asked.front().number == nextNum;
      check.topHash = nextHash;
      check.topNumber = nextNum;
      check.lowest = n + 1;
      auto downloading = callVerified(
          engine, BackendCapability::GetBlockByNumber,
          [asked](ExecutionApiBackend& b) { return b.getBlocks(asked, false); }, check);
      handRound();
      auto got = co_await orvane::take(downloading);
      if (got) {
        idx = got->backendIdx;
        blocks = std::move(got->value);
      } else if (lacksBlock(got.error())) {
        // No server has the batch by number: its blocks are asked by hash,
        // as the links need them, below.
        idx = got.error().backendIdx;
      } else {
        co_return err(std::move(got).error());
      }
      lastIdx = idx;
    }
    // A batch may reach below the chain's first block, where the server
    // rightly has none: a block missing is judged where the links need it.
    bool missing = blocks.size() < asked.size();
    ProvedHeaders& proved = *check.proved;
    for (const BlockObjectRef& blk : blocks) {
      if (!blk) missing = true;
      else if (!proved.contains(blk->hash)) downloaded.insert_or_assign(blk->hash, convHeader(*blk));
    }
    while (n < nextNum && nextHash != Hash32{}) {
      Header header;
      int64_t from = idx;  // the server the header came from
      bool linked = false;
      bool proven = false;
      if (auto at = proved.find(nextHash); at != proved.end()) {
        header = std::move(at->second);
        proved.erase(at);
        proven = true;
      } else if (auto it = downloaded.find(nextHash); it != downloaded.end()) {
        header = it->second;
      } else if (auto stored = store.get(nextHash, HeaderTrust::None)) {
        header = *stored;
      } else if (missing) {
        // The batch's server lacks a block the chain links to (its history
        // may begin later): the block is asked by its hash of each server,
        // and the walk goes on with the one that has it.
        auto linking = downloadHeader(engine, nextHash, kInvalidWalkHeader);
        handRound();
        auto found = co_await linking;
        if (!found && start == ChainStart::EndsWalk && found.error().errType == EngineError::UnavailableDataError) {
          walked.historyStart = true;
          break;
        }
        SVP_CO_TRY(found);
        header = std::move(*found->value);
        from = found->backendIdx;
        linked = true;
      } else {
        co_return err(failure(EngineError::UnavailableDataError, std::string(kNotWalked), idx));
      }
      if ((!proven && !hashesTo(header, nextHash)) || header.number != nextNum)
        co_return err(verificationError(std::string(kInvalidWalkHeader), from));
      store.put(header, nextHash, trust);
      if (onChain) cache.putHeader(nextHash, header);
      if (hooked) roundHashes.push_back(nextHash);
      nextHash = header.parentHash;
      --nextNum;
      if (keep) walked.headers.push_back(std::move(header));
      // The batch's server lacks the blocks below too, most likely: the
      // next batch is asked anew, and the call step goes past a server
      // that lacks its first block.
      if (linked) break;
    }
  }
  handRound();
  walked.targetHash = nextHash;
  walked.startReached = start == ChainStart::EndsWalk && nextHash == Hash32{};
  co_return ok(std::move(walked));
}

}  // namespace

EngineFuture<Hash32> walkBlocks(EngineRef engine, uint64_t sourceNum, uint64_t targetNum, Hash32 sourceHash,
                                HeaderTrust trust) {
  co_await orvane::raises<orvane::CancelledError>();
  auto walking = walk(std::move(engine), sourceNum, targetNum, sourceHash, trust, false, {}, ChainStart::Fails);
  auto walked = co_await walking;
  SVP_CO_TRY(walked);
  co_return ok(walked->targetHash);
}

EngineFuture<WalkedChain> walkChain(EngineRef engine, uint64_t sourceNum, uint64_t targetNum, Hash32 sourceHash,
                                    HeaderTrust trust, WalkRound onRound, ChainStart start) {
  return walk(std::move(engine), sourceNum, targetNum, sourceHash, trust, true, std::move(onRound), start);
}

EngineFuture<Hash32> getEIP2935Hash(EngineRef engine, Header anchor, uint64_t number) {
  co_await orvane::raises<orvane::CancelledError>();
  const UInt256 slot(number % kHistoryServeWindow);
  const RtBlockIdentifier at = serverBlockId(*engine, anchor);
  auto reading = getStorageAt(engine, kHistoryStorageAddress, {slot}, at, anchor.stateRoot);
  auto values = co_await reading;
  if (!values) {
    SVP_ERROR("Failed to fetch EIP-2935 storage proof", topics = "vp_engine", ("anchorNumber", anchor.number),
              ("number", number), ("slot", number % kHistoryServeWindow), ("err", values.error().errMsg));
    co_return err(values.error());
  }
  const UInt256 value = values->at(0);
  if (uint256::isZero(value)) {
    SVP_ERROR("EIP-2935 storage slot is empty, fork activated too recently", topics = "vp_engine",
              ("anchorNumber", anchor.number), ("number", number), ("slot", number % kHistoryServeWindow));
    co_return err(
        failure(EngineError::UnavailableDataError, "the EIP-2935 history slot for the requested block is empty"));
  }
  Hash32 recorded;
  recorded.data = uint256::toBytesBE(value);
  co_return ok(recorded);
}

EngineFuture<void> verifyEIP2935Membership(EngineRef engine, Header anchor, HeaderTrust trust, Header header,
                                           Hash32 hash) {
  co_await orvane::raises<orvane::CancelledError>();
  const auto forkTime = engine->eip2935ForkTime;
  if (!forkTime || anchor.timestamp < *forkTime || header.timestamp < *forkTime || header.number >= anchor.number ||
      (anchor.number - header.number - 1) / kHistoryServeWindow + 1 > engine->maxWindowJumps)
    co_return err(failure(EngineError::UnavailableDataError,
                          "EIP-2935 cannot reach the requested block from the verified anchor"));
  auto asVerification = [](ErrorTuple e) {
    if (e.errType == EngineError::UnavailableDataError) e.errType = EngineError::VerificationError;
    return e;
  };
  Header cur = anchor;
  const uint64_t target = header.number;
  while (cur.number - target > kHistoryServeWindow) {
    const uint64_t newAnchorNum = ((cur.number - 1) / kHistoryServeWindow) * kHistoryServeWindow;
    if (auto stored = engine->headerStore->get(newAnchorNum, HeaderTrust::Finalized)) {
      cur = *stored;
      continue;
    }
    auto storedHash = co_await getEIP2935Hash(engine, cur, newAnchorNum);
    if (!storedHash) co_return err(asVerification(storedHash.error()));
    auto jump = co_await getTrustedHeader(engine, *storedHash, trust);
    if (!jump) {
      SVP_ERROR("Couldn't fetch the EIP-2935 window jump header", topics = "vp_engine", ("curAnchorNumber", cur.number),
                ("newAnchorNum", newAnchorNum), ("storedHash", eth::toString(*storedHash)),
                ("err", jump.error().errMsg));
      co_return err(jump.error());
    }
    if (jump->number != newAnchorNum) {
      SVP_ERROR("EIP-2935 window jump header has an unexpected block number", topics = "vp_engine",
                ("curAnchorNumber", cur.number), ("newAnchorNum", newAnchorNum),
                ("storedHash", eth::toString(*storedHash)), ("downloadedNumber", jump->number));
      co_return err(verificationError("the EIP-2935 stored hash resolves to a block of a different number"));
    }
    cur = *jump;
  }
  auto storedHash = co_await getEIP2935Hash(engine, cur, target);
  if (!storedHash) co_return err(asVerification(storedHash.error()));
  if (*storedHash != hash) {
    SVP_ERROR("EIP-2935 verification failed, block is not part of the canonical chain", topics = "vp_engine",
              ("curAnchorNumber", cur.number), ("targetNum", target), ("targetHash", eth::toString(hash)),
              ("storedHash", eth::toString(*storedHash)));
    co_return err(verificationError("the requested block is not part of the canonical chain"));
  }
  co_return ok();
}

// ---- blocks a backend names ---------------------------------------------------------

std::optional<HeldLink> linkFromHeld(const EngineRef& engine, uint64_t number) {
  auto anchors = snapshotAnchors(*engine);
  if (!anchors) return std::nullopt;
  auto held = heldAnchorAt(*engine, *anchors, number);
  if (!held) return std::nullopt;
  if (held->number == number) return HeldLink{held->trust, settledFuture(EngineResult<Hash32>(ok(held->hash)))};
  if (auto hash = heldHashBelow(*engine, *held, number))
    return HeldLink{held->trust, settledFuture(EngineResult<Hash32>(ok(*hash)))};
  auto walking = walkAhead(engine, *held, number);
  if (!walking) return std::nullopt;
  return HeldLink{held->trust, std::move(*walking)};
}

EngineFuture<Opt<Header>> getCanonicalHeader(EngineRef engine, Hash32 blockHash) {
  co_await orvane::raises<orvane::CancelledError>();
  auto snapshot = snapshotAnchors(*engine);
  SVP_CO_TRY(snapshot);
  // The named header and the anchors' its proof starts from are asked
  // together: the newest anchor's, and the finalized one's when its number
  // is not held (the resolution below reads it first).
  auto naming = getTrustedHeader(engine, blockHash, HeaderTrust::None);
  auto newestFetch = snapshot->latest ? headHeader(engine, *snapshot->latest)
                                      : getTrustedHeader(engine, *snapshot->safe, HeaderTrust::Safe);
  EngineFuture<Header> finalizedFetch;
  if (snapshot->finalized && !heldNumber(*engine, *snapshot->finalized))
    finalizedFetch = getTrustedHeader(engine, *snapshot->finalized, HeaderTrust::Finalized);
  auto named = co_await naming;
  auto newest = co_await newestFetch;
  if (finalizedFetch) co_await orvane::join(finalizedFetch);
  SVP_CO_TRY(named);
  SVP_CO_TRY(newest);
  if (named->number > newest->number) co_return ok(Opt<Header>(none()));
  RtBlockIdentifier id;
  id.kind = BlockIdentifierKind::bidHash;
  id.hash = blockHash;
  id.requireCanonical = true;
  auto proved = co_await getVerifiedHeader(engine, id, ok(*snapshot));
  SVP_CO_TRY(proved);
  co_return ok(Opt<Header>(ok(std::move(*proved))));
}

}  // namespace verified_proxy
