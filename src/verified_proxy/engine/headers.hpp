#pragma once
// A block identifier resolved to a header the engine can vouch for: an
// anchor of the header store, or a header proved to be an anchor's
// canonical ancestor by a parent-hash walk or through the EIP-2935 history
// contract. Whole blocks (blocks.hpp) are resolved the same way and use
// these; nothing here knows of a block's body.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "verified_proxy/engine/engine.hpp"

namespace verified_proxy {

// One snapshot of the header store's anchors, shared by the lookups of one
// request.
struct AnchorHashes {
  results::Opt<Hash32> latest;
  results::Opt<Hash32> safe;
  results::Opt<Hash32> finalized;
  results::Opt<Hash32> earliest;
};

// The EIP-2935 history contract and its ring length.
extern const Address kHistoryStorageAddress;
inline constexpr uint64_t kHistoryServeWindow = 8191;
// The blocks before the current one whose hashes BLOCKHASH gives.
inline constexpr uint64_t kBlockHashWindow = 256;

// The identifier's record text: (kind: bidAlias, alias: "pending").
std::string blockIdText(const RtBlockIdentifier& id);

// The genesis block hash of a known network (mainnet, sepolia, hoodi).
results::Opt<Hash32> knownGenesisHash(const UInt256& chainId);
// The hash block 0 ("earliest") is served by: the engine's own, else that of
// the known network the engine follows, by name and chain id; none for any
// other network, whose block 0 is proved as every other block is.
results::Opt<Hash32> genesisHashOf(const RpcVerificationEngine& engine);

// Whether `id` is the block tag `tag` (given in lower case), in any case.
bool isBlockTag(const RtBlockIdentifier& id, std::string_view tag);
// Whether `id` is given, as a block number.
bool isBlockNumber(const results::Opt<RtBlockIdentifier>& id);

// The header fields of a downloaded block; the block's own hash field is
// not part of it.
Header convHeader(const web3::BlockObject& blk);
// The block hash of a header; none when the header has no encoding (a
// broken run of optional fields).
results::Opt<Hash32> headerHash(const Header& h);

// How a server is asked for the state or the receipts of the verified block
// `hash` of number `number`: by number while the header store holds it as
// canonical (stored with trust, or on the head's chain), else by its hash.
// A server's number index reaches only the chain it follows: a block named
// by hash off that chain, or one a reorg has left behind, is found by hash
// alone.
RtBlockIdentifier serverBlockId(const RpcVerificationEngine& engine, uint64_t number, const Hash32& hash);
RtBlockIdentifier serverBlockId(const RpcVerificationEngine& engine, const Header& header);

EngineResult<AnchorHashes> snapshotAnchors(RpcVerificationEngine& engine);

// The header with a trusted hash: from the store, or downloaded and
// accepted when it hashes to `hash`; stored with `trust`. A block a server
// does not have is asked of each other server in turn; when none has it the
// answer is UnavailableDataError "the backend has no such block", here and
// wherever a header or block is downloaded. Reads that want the same header
// while a server is answering it (the reads that meet a new head together)
// share its download and its check (in_flight.hpp).
EngineFuture<Header> getTrustedHeader(EngineRef engine, Hash32 hash, HeaderTrust trust);

// ---- the head a server lacks ----
//
// The block "latest" names is the light client's head. A server a block or
// a few behind (a provider's node behind its load balancer, or a balancer
// over nodes at different heights) lacks it: null by hash and by number,
// "header not found" for state at it. Beside a server that has it, the call
// step asks that one. When none has it, "latest" is answered as a node
// behind answers it: at the newest block the servers have that the proxy
// can verify, among the head's ancestors linked to it by hash from what the
// light client vouches for (its parent hash, the proved fields of the last
// heads it moved to, headers that hash to the hashes named): never a block
// a server merely names. A server that has none of them is still syncing.
//
// One rule serves every reader of "latest" (state reads, calls, blocks,
// receipts, logs, eth_blockNumber): atHead runs the whole read at the
// block "latest" names, the stand-in while one stands, else the head, and
// a read that finds the head lacked is run whole again at the stand-in it
// finds. The head counts as served only once a server answered a read at
// it; a header or block held from before answers the read, but is no
// server's word that it has the head. eth_blockNumber asks whether a
// server has a newer linked block than the stand-in (latestHeader), and
// "latest" moves on to the newest one served. A block asked by number
// above the newest one served, which the verified head covers, is refused
// with behindHead's words, never as a block no server has.

// How far below the head "latest" may be answered: a node further behind
// is still syncing.
inline constexpr size_t kMaxHeadLag = 4;

// Whether `e` says that no server asked had the block: answered null, or
// an error object saying it lacks the block.
bool headLacked(const ErrorTuple& e);
// The parent hash of the head `head` as the light client vouches for it;
// none when it named none, or the head has moved since.
results::Opt<Hash32> headParent(const RpcVerificationEngine& engine, const Hash32& head);
// The head's verified ancestors, newest first, as far as they are linked
// to `head` by hash (at most kMaxHeadLag): the parent the light client
// names, then each one's parent by its stored header or its proved fields.
// Empty when `head` is no longer the light client's head.
std::vector<Hash32> olderHeads(RpcVerificationEngine& engine, const Hash32& head);
// Logs, once while it lasts, that server `idx` lags the head `head` as
// `lag` says (`parentKnown`: whether its parent was asked too; `blocks`:
// how far below the head a Behind server was answered, at `number`, or how
// many verified blocks below it a Syncing one lacks too).
void logHeadLag(RpcVerificationEngine& engine, const Hash32& head, int64_t idx, HeadLag lag, bool parentKnown,
                uint64_t blocks = 1, results::Opt<uint64_t> number = results::none());
// A read answered by a server at the head `head` itself.
void headAnswered(RpcVerificationEngine& engine, const Hash32& head);
// The block that stands in for the head `head` (standInAnswered) while no
// server has answered at the head since; none when there is none.
results::Opt<Hash32> headStandInOf(RpcVerificationEngine& engine, const Hash32& head);
// A read of "latest" answered at `at`, `blocks` below the head `head` that
// server `idx` lacks: logged, and "latest" names `at` for that head until
// a server answers at the head, or at a newer block linked to it.
void standInAnswered(RpcVerificationEngine& engine, const Hash32& head, const Hash32& at, uint64_t blocks, int64_t idx);
// The error a client gets of a head that no server has, nor any of the
// `older` verified blocks below it that were asked (`lacked`: the last
// fetch's error, naming the server): the server named, still syncing, and
// logged so.
ErrorTuple headMissing(RpcVerificationEngine& engine, const Hash32& head, const ErrorTuple& lacked, bool parentKnown,
                       size_t older = 1);
// The error a client gets of block `number`, which the verified head
// covers, asked by number while no server has it (`lacked` names the
// server): it is behind the verified head, and the client may ask again.
ErrorTuple behindHead(RpcVerificationEngine& engine, const ErrorTuple& lacked, uint64_t number);
// Whether block `number` lies above the newest block a server is known to
// have of the head's chain (the stand-in's) and at or below the verified
// head: a lack of it is the servers' lag, said by behindHead.
bool aboveServed(RpcVerificationEngine& engine, uint64_t number);
// A read's failure `e` of block `number`: behindHead's when no server had
// that block and aboveServed holds, else `e` unchanged.
ErrorTuple lackedAboveServed(RpcVerificationEngine& engine, ErrorTuple e, uint64_t number);

// A read that no block held answers from memory: each asks a server.
struct NothingHeld {
  bool operator()(const Hash32&) const { return false; }
};

// `fetch(hash)` of the head `head`, or of its newest verified ancestor a
// server has when none has the head block (see above): a read at "latest"
// run whole at one block (`fetch` stores what it fetched with Optimistic
// trust, as the head's). While an ancestor stands in for the head, it is
// fetched first, so that every read of "latest" names the same block.
// `held(hash)` tells a read answered from what the engine holds, which is
// no server's answer at the head. A lone server's lack of the head is asked
// once more by the call step before an ancestor is: a balancer's next node
// may have it. Other failures pass unchanged; one of the head and each
// ancestor lacking names the server, still syncing, and is never "no such
// block".
template <class T, class Fetch, class Held = NothingHeld>
EngineFuture<T> atHead(EngineRef engine, Hash32 head, Fetch fetch, Held held = {}) {
  co_await orvane::raises<orvane::CancelledError>();
  if (auto standIn = headStandInOf(*engine, head)) {
    auto standingIn = fetch(*standIn);
    auto got = co_await standingIn;
    if (got || !headLacked(got.error())) co_return got;
  }
  const bool fromMemory = held(head);
  auto fetching = fetch(head);
  auto got = co_await fetching;
  if (got && !fromMemory) headAnswered(*engine, head);
  if (got || !headLacked(got.error())) co_return got;
  ErrorTuple lacked = std::move(got).error();
  const int64_t idx = lacked.backendIdx;
  const std::vector<Hash32> older = olderHeads(*engine, head);
  if (older.empty()) co_return results::err(headMissing(*engine, head, lacked, false));
  for (size_t i = 0; i < older.size(); ++i) {
    auto standingIn = fetch(older[i]);
    auto standIn = co_await standingIn;
    if (standIn) {
      standInAnswered(*engine, head, older[i], i + 1, idx);
      co_return standIn;
    }
    if (!headLacked(standIn.error())) co_return standIn;
    lacked = std::move(standIn).error();
  }
  co_return results::err(headMissing(*engine, head, lacked, true, older.size()));
}

// ---- state at a verified block ----

// Where the state or the receipts of a verified block are read: its number
// and hash, its state and receipts roots, and how a server is asked for it
// (serverBlockId).
struct StateAt {
  uint64_t number = 0;
  Hash32 hash;
  Hash32 stateRoot;
  Hash32 receiptsRoot;
  RtBlockIdentifier at;
  // The trust its header is stored with when it is fetched (an anchor's).
  HeaderTrust trust = HeaderTrust::None;
};
StateAt stateOf(const RpcVerificationEngine& engine, const Header& header, const Hash32& hash);
// The state of the block `hash` (an anchor, or a header the store holds)
// from what the engine holds: its stored header, or the payload fields the
// light client proved for it; none when it holds neither.
results::Opt<StateAt> heldState(RpcVerificationEngine& engine, const Hash32& hash);
// The state of the block of a trusted hash: held, or from its header
// (getTrustedHeader, stored with `trust`).
EngineFuture<StateAt> trustedState(EngineRef engine, Hash32 hash, HeaderTrust trust);
// The state a tag or a number names (as getVerifiedHeader resolves it),
// for reads that need only the state root: an anchor's state from what is
// held, so that the first read at a new head asks only for the state.
// `read(state)` is asked at "latest" as atHead asks: a lone server that
// lacks the head has the read asked at the head's parent.
template <class T, class Read>
EngineFuture<T> readState(EngineRef engine, RtBlockIdentifier blockTag, Read read);

// The verified header of an identifier. "pending" is "latest" (no
// transaction pool is seen, and a server's pending block cannot be
// verified); "earliest" is block 0. A number above the newest verified
// block is an UnavailableDataError.
EngineFuture<Header> getVerifiedHeader(EngineRef engine, RtBlockIdentifier blockTag,
                                       results::Opt<AnchorHashes> snapshot);
// As getVerifiedHeader, but a number above the newest verified block is
// none (not known yet), as execution servers answer a block they have not
// seen, and so is a hash no server has (as findVerifiedBlock answers it).
EngineFuture<results::Opt<Header>> findVerifiedHeader(EngineRef engine, RtBlockIdentifier blockTag,
                                                      results::Opt<AnchorHashes> snapshot);
// The number of the block an identifier names, as getVerifiedHeader
// resolves it, without proving a block below an anchor: only the anchors'
// headers are read (a hash is proved as getVerifiedHeader proves it). A
// number above the newest verified block is none (not known yet).
EngineFuture<results::Opt<uint64_t>> findVerifiedNumber(EngineRef engine, RtBlockIdentifier blockTag,
                                                        results::Opt<AnchorHashes> snapshot);
// The header block `number` is proved from: the lowest verified anchor at
// or above it (the block's own header when it is one), with the trust it
// lends the headers below it; none when `number` is above the newest
// verified block.
struct VerifiedAnchor {
  Header header;
  HeaderTrust trust = HeaderTrust::None;
};
EngineFuture<results::Opt<VerifiedAnchor>> anchorAt(EngineRef engine, uint64_t number);
EngineFuture<Header> getHeader(EngineRef engine, Header anchor, HeaderTrust trust, Hash32 hash);
EngineFuture<Header> getHeader(EngineRef engine, Header anchor, HeaderTrust trust, RtBlockIdentifier blockTag);
// Proves that `header` has `hash` and lies on the chain ending in `anchor`;
// stores it with `trust`.
EngineFuture<void> verifyHeader(EngineRef engine, Header anchor, HeaderTrust trust, Header header, Hash32 hash);
// The hash of block `number`, an ancestor of the verified `header` (or the
// header itself). Within BLOCKHASH's window a block that no cheaper source
// gives is reached by a walk down from the header.
EngineFuture<Hash32> getBlockHash(EngineRef engine, Header header, uint64_t number);

// The hash of block `targetNum` on the chain whose block `sourceNum` - 1 has
// `sourceHash`; every header passed is stored with `trust`.
EngineFuture<Hash32> walkBlocks(EngineRef engine, uint64_t sourceNum, uint64_t targetNum, Hash32 sourceHash,
                                HeaderTrust trust);
// The same walk, handing back the headers it passed (blocks `sourceNum` - 1
// down to `targetNum` + 1, in that order) besides the hash of `targetNum`,
// for callers that need more headers than the store may keep.
// `startReached`: the walk ended at the chain's first block (see
// ChainStart), the last of `headers` or the source's own block; its
// `targetHash` is then the zero hash. `historyStart`: the walk ended at the
// first block the servers hold, the last of `headers` or the source's own
// block; its `targetHash` is then that of the block below, which no server
// has.
struct WalkedChain {
  Hash32 targetHash;
  std::vector<Header> headers;
  bool startReached = false;
  bool historyStart = false;
};
// What a walk that runs down past the chain's first block, or past the
// first block the servers hold, does: it fails there, or ends there. The
// chain's first block is the one whose verified header names the zero hash
// as its parent, which no block has: block 0, or the block a development
// chain was started at (anvil's `--number`). A block the chain links to
// that the batch's server lacks is asked by its verified hash of every
// server (a server's history may begin later, after history expiry or at
// a snapshot): the walk goes on with the one that has it, and only a block
// that none has is the servers' first. That no server holds the blocks
// below is their word alone: nothing below is answered as verified.
enum class ChainStart : uint8_t { Fails, EndsWalk };
// Told, after each download of a walk, of the headers it has proved since
// the last one (down from the source), with their hashes, and whether the
// walk is on the light client's chain: so that work on them can start
// while the walk goes on.
using WalkRound = std::function<void(std::span<const Header> headers, std::span<const Hash32> hashes, bool onChain)>;
EngineFuture<WalkedChain> walkChain(EngineRef engine, uint64_t sourceNum, uint64_t targetNum, Hash32 sourceHash,
                                    HeaderTrust trust, WalkRound onRound = {}, ChainStart start = ChainStart::Fails);
// The walk that proves block `number` below the verified `anchor`, started
// beside the download of that block by its number so that the two go in one
// trip; none where no walk is needed: the number's hash is stored with
// `trust`, the block is the anchor's parent or not below the anchor, or the
// history contract proves it instead (an archive engine).
std::optional<EngineFuture<Hash32>> walkAhead(const EngineRef& engine, const Header& anchor, HeaderTrust trust,
                                              uint64_t number);
// An anchor as the engine holds it without its header: its number, hash
// and parent hash, from its stored header or the payload fields the light
// client proved for it, with the trust it lends the blocks below it. A walk
// from it needs no header of the anchor's, so that it goes in the same trip
// as what the walk proves.
struct HeldAnchor {
  uint64_t number = 0;
  Hash32 hash;
  Hash32 parentHash;
  HeaderTrust trust = HeaderTrust::None;
};
// The one held-anchor lookup: the anchor `hash` as held, lending `trust`;
// none when neither its header nor its payload fields are held.
results::Opt<HeldAnchor> heldAnchor(RpcVerificationEngine& engine, const Hash32& hash, HeaderTrust trust);
// The anchor getVerifiedHeader would prove block `number` from (the
// finalized one, the safe one, then the head: the oldest at or above it),
// when each anchor it looks at is held; none when one is not, or `number`
// is above the head.
results::Opt<HeldAnchor> heldAnchorAt(RpcVerificationEngine& engine, const AnchorHashes& anchors, uint64_t number);
// The anchor a block tag names, as resolve picks it: the head for "latest"
// and "pending" (no transaction pool is seen), the safe block for "safe"
// (the finalized one while the light client follows no safe head), the
// finalized block; its hash none while the light client has named none.
// None for "earliest", an unknown tag, a number or a hash.
struct TaggedAnchor {
  results::Opt<Hash32> hash;
  HeaderTrust trust = HeaderTrust::None;
  bool head = false;
};
std::optional<TaggedAnchor> anchorOfTag(const AnchorHashes& anchors, const RtBlockIdentifier& id);
// The held anchor a tag names (anchorOfTag), or the anchor a number is;
// none otherwise.
results::Opt<HeldAnchor> heldAnchorOf(RpcVerificationEngine& engine, const AnchorHashes& anchors,
                                      const RtBlockIdentifier& id);
// The hash of block `number` below the held `anchor` from what is held:
// its parent hash, the finalized index, or the stored headers linked down
// from it by their parent hashes; none when a link is not held.
results::Opt<Hash32> heldHashBelow(RpcVerificationEngine& engine, const HeldAnchor& anchor, uint64_t number);
// walkAhead from a held anchor.
std::optional<EngineFuture<Hash32>> walkAhead(const EngineRef& engine, const HeldAnchor& anchor, uint64_t number);
// The hash of block `number` on the light client's chain as proved from
// the held anchors alone (heldAnchorAt), so that nothing waits on an
// anchor's header: the anchor itself, a hash held below it
// (heldHashBelow), or the walk down from it, started here so that what the
// caller asks by that number goes in the same trip; `trust` is the
// anchor's. None where no held anchor covers the number (above the
// verified head, or the anchors' fields not held yet) or the history
// contract proves it instead of a walk (an archive engine).
struct HeldLink {
  HeaderTrust trust = HeaderTrust::None;
  EngineFuture<Hash32> hash;
};
std::optional<HeldLink> linkFromHeld(const EngineRef& engine, uint64_t number);
// A block asked by its number that is not the block the chain's links lead
// to there: off the anchor's chain (a fork its server follows, or one it
// made up).
ErrorTuple offChainByNumber(int64_t idx);
EngineFuture<Hash32> getEIP2935Hash(EngineRef engine, Header anchor, uint64_t number);
EngineFuture<void> verifyEIP2935Membership(EngineRef engine, Header anchor, HeaderTrust trust, Header header,
                                           Hash32 hash);

// The blocks asked of a backend in one exchange (a walk's step, the blocks
// of a log range judged together): as many as the downloads in parallel
// would ask for one each, times kBlocksPerDownload, which a backend that
// takes batches sends in few messages.
inline constexpr size_t kBlocksPerDownload = 20;
size_t blocksPerExchange(const RpcVerificationEngine& engine);
// A hash the client names may be resolved by hash alone; a block that a
// backend names (the block of a transaction) must be proved canonical.

// The header of the block `blockHash` once proved to be an anchor's
// canonical ancestor; none while it lies above the newest verified block
// (not known yet); an error when it is not canonical.
EngineFuture<results::Opt<Header>> getCanonicalHeader(EngineRef engine, Hash32 blockHash);

// ---- what the block room shares --------------------------------------------

// A server that answers null has no such block (pruned, not imported yet,
// or a hash nobody mined): the data is unavailable there, which is no
// fault of the server's.
inline constexpr std::string_view kNoSuchBlock = "the backend has no such block";
ErrorTuple noSuchBlock(int64_t idx);
// Whether `e` is noSuchBlock's: no server asked had the block.
bool lacksBlock(const ErrorTuple& e);
// A number above the newest verified block, where it must be known.
ErrorTuple aboveHead();
// Whether `h` hashes to `hash`.
bool hashesTo(const Header& h, const Hash32& hash);

// What a block download does when the server has no such block: fail, or
// answer none (for a hash the client chose, whose absence is the client's
// miss, as execution servers answer it).
enum class IfMissing : uint8_t { Fail, AnswerNone };

// What makes a downloaded block the one asked for, checked in the call
// step of its download, so that a wrong answer is asked of another server
// and paid for by its own. Asked by a hash the engine trusts: its header
// hashes to that hash, and its hash field is that hash. Asked by a hash to
// prove, or by number: its hash field, or its number, is the one asked
// for, and its header hashes to its hash field. Each mismatch is a
// VerificationError; a hash field other than the one asked is said in the
// words of `mismatch`, its caller's. Which block of a number is the
// chain's takes the answers of a walk or of the history contract, and is
// proved after the step.
struct BlockAsked {
  enum class By : uint8_t { TrustedHash, Hash, Number };
  By by = By::TrustedHash;
  Hash32 hash;
  uint64_t number = 0;
  std::string_view mismatch;  // a static text

  static BlockAsked trusted(Hash32 hash);
  static BlockAsked byHash(Hash32 hash, std::string_view mismatch);
  static BlockAsked byNumber(uint64_t number);
  BackendCapability capability() const;
  EngineResult<void> matches(const web3::BlockObject& blk) const;
};
// The call that asks backend `b` for the block `asked` names.
EngineFuture<BlockObjectRef> askBlock(ExecutionApiBackend& b, const BlockAsked& asked, bool fullTransactions);
// The block `asked` names as a backend serves it, with the backend's index,
// through the call step, whose check is `asked.matches`: a block that must
// be there is asked of each other server while the one asked has none;
// none only where `missing` takes none.
EngineFuture<Attributed<BlockObjectRef>> downloadBlock(EngineRef engine, BlockAsked asked, bool fullTransactions,
                                                       IfMissing missing = IfMissing::Fail);

// Where a resolution ends: a trusted hash fetched as it is, a block below
// an anchor to prove by hash or by number, or a number above the newest
// verified block (not known yet). The block room ends it with blocks in
// place of headers.
enum class FinalStep : uint8_t { Trusted, ByHash, ByNumber, AboveHead };
struct Resolution {
  FinalStep step = FinalStep::Trusted;
  Hash32 hash;
  HeaderTrust trust = HeaderTrust::None;
  Header anchor;
  uint64_t number = 0;  // ByNumber's block; Trusted's, when a number named it
  // Trusted's hash is the light client's head, fetched atHead.
  bool head = false;
};
// The resolution of an identifier up to its final fetch: the anchor
// chosen (its header fetched), the trust it lends.
EngineFuture<Resolution> resolve(EngineRef engine, RtBlockIdentifier blockTag, results::Opt<AnchorHashes> snapshot);

template <class T, class Read>
EngineFuture<T> readState(EngineRef engine, RtBlockIdentifier blockTag, Read read) {
  co_await orvane::raises<orvane::CancelledError>();
  if (blockTag.kind == web3::BlockIdentifierKind::bidAlias && !isBlockTag(blockTag, "earliest")) {
    auto resolving = resolve(engine, blockTag, results::none());
    auto r = co_await resolving;
    if (!r) co_return results::err(std::move(r).error());
    const HeaderTrust trust = r->trust;
    auto readAt = [engine, trust, read](Hash32 hash) -> EngineFuture<T> {
      co_await orvane::raises<orvane::CancelledError>();
      auto finding = trustedState(engine, hash, trust);
      auto state = co_await finding;
      if (!state) co_return results::err(std::move(state).error());
      state->trust = trust;
      auto reading = read(std::move(*state));
      co_return co_await reading;
    };
    if (r->head) {
      auto reading = atHead<T>(engine, r->hash, std::move(readAt));
      co_return co_await reading;
    }
    auto reading = readAt(r->hash);
    co_return co_await reading;
  }
  auto resolving = getVerifiedHeader(engine, blockTag, results::none());
  auto header = co_await resolving;
  if (!header) co_return results::err(std::move(header).error());
  auto hash = headerHash(*header);
  if (!hash) co_return results::err(verificationError("the verified header has no encoding"));
  auto reading = read(stateOf(*engine, *header, *hash));
  co_return co_await reading;
}

}  // namespace verified_proxy
